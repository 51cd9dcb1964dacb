/*
 * Fills, prices and pays for a cart of tariffs. Adding and removing change the stored cart through
 * the repository, adding only once the catalogue has returned the tariff and the size limit allows
 * it. Paying is a chain: load the account, fetch its tariffs, total them, get the discounted
 * price, compare it with the wallet, prepare the purchase record and publications, then make one
 * withdrawal that carries them all. A failing step ends the chain with its error, and the
 * preparation comes before the withdrawal so that its failures cost the customer nothing. A
 * finished purchase can be looked up again by its act id.
 */
#include "domain/cart/cart_service.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <boost/json/value_from.hpp>
#include <chrono>
#include <limits>
#include <utility>

#include "broker/tariff_producer.h"
#include "core/refuse.h"
#include "models/history.h"

namespace customer::domain::cart {

using core::TextField;
namespace {

using namespace std::chrono_literals;

// The largest signed 64-bit value, kept unsigned so that catalogue numbers can be compared with it
// before they are cast. A larger number would turn negative in the cast.
constexpr std::uint64_t kMaxAmount =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The given text opens the message, as in "cart total out of range on <Pay> of <CartService>:
// ...". The error type is fixed to ErrInternalError, because the bad number comes from the
// catalogue and not from the customer's request.
std::unexpected<core::Error> OutOfRange(const std::string& what) {
  return core::Fail(fmt::format("{} out of range on <Pay> of <CartService>: {}", what,
                                core::ErrInternalError.Text()),
                    core::ErrInternalError);
}

boost::json::value IDsOf(const std::vector<std::string>& ids) {
  return boost::json::value_from(ids);
}

// Used for logging only, so a failed conversion does not stop the payment: the text then holds
// just the price, for example {"Price":500}. The doubled braces in the format string are escapes
// for single ones.
std::string DiscountResponseText(const discount::ApplyDiscountResponse& response) {
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(response, &text).ok()) {
    text = fmt::format("{{\"Price\":{}}}", response.price());
  }
  return text;
}

}  // namespace

// Products of all tariffs go into one flat list, in tariff order. Take privileges of 100 times 3
// and 50 times 2: without an own price the tariff adds 400 and its products cost 300 and 100; with
// an own price of 250 it adds 250 and both products carry 250. The first number out of range ends
// the pricing, and the partial result is dropped. No tariffs give a total of 0 and no products.
core::Result<CartPricing> PriceCart(const std::vector<models::Tariff>& tariffs) {
  CartPricing pricing;
  for (const auto& tariff : tariffs) {
    if (tariff.Price > kMaxAmount) {
      return OutOfRange(fmt::format("price of tariff <{}>", tariff.ID));
    }
    const auto own_price = static_cast<std::int64_t>(tariff.Price);
    std::int64_t privileges_total = 0;
    for (const auto& privilege : tariff.Privileges) {
      // Both factors must fit the signed range before the casts below. This holds for a tariff
      // with its own price too, although its total does not use them.
      if (privilege.Price > kMaxAmount || privilege.Amount > kMaxAmount) {
        return OutOfRange(
            fmt::format("privilege <{}> of tariff <{}>", privilege.PrivilegeID, tariff.ID));
      }
      std::int64_t product_price = 0;
      // Two factors that fit can still have a product that does not: 5,000,000,000 times
      // 5,000,000,000 exceeds the signed limit of about 9.22e18. The builtin reports this by
      // returning true, where a plain signed multiplication would be undefined behaviour.
      if (__builtin_mul_overflow(static_cast<std::int64_t>(privilege.Price),
                                 static_cast<std::int64_t>(privilege.Amount), &product_price)) {
        return OutOfRange(fmt::format("price times amount of privilege <{}> of tariff <{}>",
                                      privilege.PrivilegeID, tariff.ID));
      }
      // The sum is kept even when the tariff has its own price, so an overflow here refuses such a
      // tariff as well.
      if (__builtin_add_overflow(privileges_total, product_price, &privileges_total)) {
        return OutOfRange(fmt::format("total of tariff <{}>", tariff.ID));
      }
      auto& product = pricing.Products.emplace_back();
      product.set_id(privilege.PrivilegeID);
      // Every product of a tariff with a price of its own carries that whole price.
      product.set_price(static_cast<std::uint64_t>(own_price != 0 ? own_price : product_price));
      product.set_term(privilege.Amount);
      product.set_group(privilege.ServiceKey);
    }
    // A price of zero means the tariff has none of its own, and the sum of its privileges stands
    // in. Both values are non-negative by now, so the cart total cannot be negative either.
    const std::int64_t tariff_total = own_price != 0 ? own_price : privileges_total;
    if (__builtin_add_overflow(pricing.Total, tariff_total, &pricing.Total)) {
      return OutOfRange("cart total");
    }
  }
  return pricing;
}

CartServiceImpl::CartServiceImpl(core::LoggerPtr logger,
                                 std::shared_ptr<storage::AccountRepository> repository,
                                 std::shared_ptr<const peers::VeltrinClient> veltrin_client,
                                 std::shared_ptr<const peers::DiscountClient> discount_client,
                                 std::shared_ptr<wallet::WalletService> wallet_service,
                                 CartServiceSettings settings)
    : logger_(std::move(logger)),
      repository_(std::move(repository)),
      veltrin_client_(std::move(veltrin_client)),
      discount_client_(std::move(discount_client)),
      wallet_service_(std::move(wallet_service)),
      settings_(settings) {
  if (!logger_) core::RefuseToBuild("logger is nil on <New (cart service)>");
  if (!repository_) core::RefuseToBuild("repository is nil on <New (cart service)>");
  if (!veltrin_client_) core::RefuseToBuild("VeltrinClient is nil on <New (cart service)>");
  if (!discount_client_) core::RefuseToBuild("DiscountClient is nil on <New (cart service)>");
  if (!wallet_service_) core::RefuseToBuild("WalletService is nil on <New (cart service)>");
}

// The limit is checked twice: on the cart read before the write, which refuses the usual case
// without writing, and on the cart the write returns, which catches adds that ran at the same
// time. With a limit of 100, two adds may both read 99 items and both write; the one that gets 101
// back removes its tariff and is refused.
core::Result<models::Account> CartServiceImpl::Add(const core::Context& ctx,
                                                   const AddItemToCart& request) {
  auto tariff = veltrin_client_->GetTariff(ctx, request.AccessToken, request.TariffID);
  if (!tariff) {
    logger_->Error("failed to get tariff on <Add> of <CartService>",
                   {core::ErrorField(tariff.error()), TextField("tariffID", request.TariffID)});
    return core::Fail(tariff.error());
  }
  // A cart is bounded: every account is read with it, and a checkout prices it whole.
  const auto full = [&] {
    logger_->Warn("cart is full on <Add> of <CartService>",
                  {TextField("userID", request.UserID), {"maxItems", settings_.MaxItems}});
    return core::Fail(fmt::format("cart holds at most {} items", settings_.MaxItems),
                      core::ErrInvalidArgs);
  };
  auto current = repository_->FindByUserID(ctx, request.UserID);
  if (!current) {
    logger_->Error("failed to add item to cart on <Add> of <CartService>",
                   {core::ErrorField(current.error())});
    return core::Fail(current.error());
  }
  // A tariff already in the cart passes both limit checks. Adding it again is therefore not
  // refused on a full cart, and the removal below cannot take out an item that was there before
  // this call.
  const bool present = std::find(current->Cart.begin(), current->Cart.end(), request.TariffID) !=
                       current->Cart.end();
  if (!present && current->Cart.size() >= settings_.MaxItems) return full();
  auto account = repository_->AddItemToCart(ctx, request.UserID, request.TariffID);
  if (!account) {
    logger_->Error("failed to add item to cart on <Add> of <CartService>",
                   {core::ErrorField(account.error())});
    return account;
  }
  // Adds racing on the last free place may all have gone in; each takes its own back out.
  if (!present && account->Cart.size() > settings_.MaxItems) {
    (void)repository_->RemoveItemFromCart(ctx, request.UserID, request.TariffID);
    return full();
  }
  return account;
}

core::Result<models::Account> CartServiceImpl::Remove(const core::Context& ctx,
                                                      const std::string& user_id,
                                                      const std::string& tariff_id) {
  auto account = repository_->RemoveItemFromCart(ctx, user_id, tariff_id);
  if (!account) {
    logger_->Error("failed to remove item from cart on <Remove> of <CartService>",
                   {core::ErrorField(account.error())});
  }
  return account;
}

// The withdrawal near the end is the only wallet change asked for, so a return before it leaves no
// debit. The account read first is used throughout: its cart is priced, its balance compared, and
// it is handed to the withdrawal.
core::Result<models::Account> CartServiceImpl::Pay(const core::Context& ctx,
                                                   const std::string& access_token,
                                                   const std::string& user_id,
                                                   const std::string& act_id) {
  auto account = repository_->FindByUserID(ctx, user_id);
  if (!account) {
    logger_->Error("failed to find account on <Pay> of <CartService>",
                   {TextField("userID", user_id), core::ErrorField(account.error())});
    return core::Fail(account.error());
  }
  logger_->Info("account for pay", {{"account", boost::json::value_from(*account)}});

  auto tariffs = veltrin_client_->GetTariffs(ctx, access_token, account->Cart);
  if (!tariffs) {
    logger_->Error("failed to get tarrifs on <Pay> of <CartService>",
                   {{"cart", IDsOf(account->Cart)}, core::ErrorField(tariffs.error())});
    return core::Fail(tariffs.error());
  }
  logger_->Info("tariffs for pay", {{"tariffs", boost::json::value_from(*tariffs)}});

  auto pricing = PriceCart(*tariffs);
  if (!pricing) {
    logger_->Error("failed to price cart on <Pay> of <CartService>",
                   {TextField("userID", user_id), core::ErrorField(pricing.error())});
    return core::Fail(pricing.error());
  }

  discount::ApplyDiscountRequest request;
  auto* user = request.mutable_userinformation();
  user->set_id(account->UserID);
  user->set_type(account->Status);
  user->set_purchasesamount(static_cast<std::uint64_t>(account->Wallet.PurchasesAmount));
  // The cast to unsigned keeps the value, since the total is built from non-negative amounts with
  // overflow checked.
  user->set_cartpurchasesamount(static_cast<std::uint64_t>(pricing->Total));
  // The products are moved out, so the pricing's list must not be read after this loop.
  for (auto& product : pricing->Products) *request.add_products() = std::move(product);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  request.mutable_date()->set_seconds(seconds.count());
  // Only the part below one second goes here: a clock at 1700000000.25 s gives 1700000000 seconds
  // and 250000000 nanoseconds.
  request.mutable_date()->set_nanos(static_cast<std::int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count()));

  auto discounted = discount_client_->Apply(ctx, request);
  if (!discounted) {
    logger_->Error("failed to discount on <Pay> of <CartService>",
                   {core::ErrorField(discounted.error())});
    return core::Fail(discounted.error());
  }
  logger_->Info("discountResponse for pay",
                {TextField("discountResponse", DiscountResponseText(*discounted))});

  // The client refuses a price beyond the signed range, so this conversion keeps the value.
  const auto price = static_cast<std::int64_t>(discounted->price());
  // A price equal to the balance passes and empties the wallet.
  if (price > account->Wallet.Money) {
    // Widened to 128 bits because subtracting a negative balance from a large price could overflow
    // 64 bits. A price of 900 against 250 reports a shortfall of 650.
    const __int128 shortfall = static_cast<__int128>(price) - account->Wallet.Money;
    logger_->Error(
        "insufficient funds on <Pay> of <CartService>",
        {TextField("userID", user_id), {"price", price}, {"money", account->Wallet.Money}});
    return core::Fail(fmt::format("insufficient funds: {}", shortfall), core::ErrInsufficientFunds);
  }

  // Built before the debit: a record that cannot be stored must not leave a debit behind.
  auto details = models::PayCartRawDetails(*tariffs, price);
  if (!details) {
    logger_->Error("failed to build purchase record on <Pay> of <CartService>",
                   {TextField("userID", user_id), core::ErrorField(details.error())});
    // Whatever type the error came with, it is replaced by ErrInternalError.
    return core::Fail(details.error().SetType(core::ErrInternalError));
  }

  // Encoded before the debit as well: what the purchase publishes is fixed with it.
  std::vector<std::string> publications;
  // One message per tariff, in the order fetched. A single tariff that cannot be encoded fails the
  // whole purchase while nothing is debited yet.
  publications.reserve(tariffs->size());
  for (const auto& tariff : *tariffs) {
    auto encoded = broker::EncodeTariff(account->UserID, tariff);
    if (!encoded) {
      logger_->Error("failed to marshal tariff model on <Pay> of <CartService>",
                     {TextField("userID", user_id), core::ErrorField(encoded.error())});
      return core::Fail(encoded.error());
    }
    publications.push_back(std::move(*encoded));
  }

  // This record describes the purchase at the discounted price, the same amount that is withdrawn
  // below.
  models::History record;
  record.UserID = account->UserID;
  record.Key = "payCart";
  record.Comment = "Успешная оплата корзины";
  record.RawDetails = std::move(*details);
  // The tariffs' JSON is built only for a logger that writes it.
  if (logger_->Enabled(core::Level::kInfo)) {
    logger_->Info("send to redpanda", {TextField("userID", account->UserID),
                                       {"bought tariffs", boost::json::value_from(*tariffs)}});
  }
  // Record, publications and act id go in with the debit, so this function has nothing left to
  // store or send afterwards. The account is copied into the request, while the record and
  // publications are moved and must not be used again here. An error, such as a conflict over a
  // cart changed since it was read, is passed on to the caller.
  auto debited = wallet_service_->WithdrawAccountWalletMoney(
      ctx, wallet::WithdrawAccountWallet{.Money = price,
                                         .Account = *account,
                                         .Purchase = std::move(record),
                                         .Publications = std::move(publications),
                                         .ActID = act_id});
  if (!debited) {
    logger_->Error("failed to withdraw money on <Pay> of <CartService>",
                   {core::ErrorField(debited.error())});
    return core::Fail(debited.error());
  }
  models::Account paid = std::move(*debited);
  // Empties the cart only in the account handed back; this line stores nothing.
  paid.Cart.clear();
  return paid;
}

core::Result<std::optional<models::Account>> CartServiceImpl::FindPaid(
    const core::Context& ctx, const std::string& user_id, const std::string& act_id) {
  auto found = wallet_service_->FindAct(ctx, user_id, act_id);
  if (!found) return core::Fail(found.error());
  // The outer value is the result and the inner one the optional account, hence the two
  // dereferences. An act that was not found stays an empty optional, which is a success and not an
  // error. A found account gets its cart emptied so that the answer matches what the payment
  // itself returned.
  if (*found) (*found)->Cart.clear();
  return found;
}

}  // namespace customer::domain::cart
