#include "domain/wallet/wallet_service.h"

#include <fmt/format.h>

#include <boost/json/value_from.hpp>
#include <map>
#include <random>
#include <tuple>
#include <utility>

#include "core/fault_point.h"
#include "core/format.h"
#include "core/refuse.h"
#include "storage/errors.h"

namespace customer::domain::wallet {
namespace {

constexpr const char* kComponent = "WalletService";

// The longest a credit runs, from its look for the payment's record to its last write
// attempt; far below the age at which a credited id may leave the guard.
constexpr std::chrono::minutes kCreditLifetime{1};

core::Field TextField(std::string_view name, std::string_view value) {
  return {std::string(name), boost::json::value(value)};
}

// A blank stored currency counts as the internal one, and is stored as such once changed.
std::string EffectiveCurrency(const models::Wallet& wallet) {
  return core::IsBlank(wallet.Currency) ? std::string(kInternalCurrency) : wallet.Currency;
}

// Conversions made within one operation. A retry after a concurrent change asks again only
// for an amount or a currency pair not converted before; the two conversions of a top-up
// keep separate memories so that each is still asked once.
class Conversions {
 public:
  Conversions(const peers::CurrencyClient& client, const core::Context& ctx)
      : client_(client), ctx_(ctx) {}

  core::Result<std::int64_t> Translate(int slot, std::int64_t amount, const std::string& from,
                                       const std::string& to) {
    const auto key = std::make_tuple(slot, amount, from, to);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    auto converted =
        client_.Translate(ctx_, peers::TranslateCurrency{.Money = amount, .From = from, .To = to});
    if (converted) memo_.emplace(key, *converted);
    return converted;
  }

 private:
  const peers::CurrencyClient& client_;
  const core::Context& ctx_;
  std::map<std::tuple<int, std::int64_t, std::string, std::string>, std::int64_t> memo_;
};

// A value that does not fit the wallet's signed 64-bit fields: nothing is written.
std::unexpected<core::Error> OutOfRange(std::string_view operation, std::string_view what) {
  return core::Fail(fmt::format("{} out of range on <{}> of <{}>: {}", what, operation, kComponent,
                                core::ErrInternalError.Text()),
                    core::ErrInternalError);
}

bool ChangedConcurrently(const core::Error& error) {
  return error.Is(storage::ErrChangedConcurrently);
}

// Waits a short random time that grows with the attempt, so racing writers spread out;
// false when the request ended meanwhile.
bool BackOff(const core::Context& ctx, int attempt, std::chrono::milliseconds step) {
  thread_local std::mt19937 rng{std::random_device{}()};
  const auto ceiling = step.count() * static_cast<std::int64_t>(attempt) * 1000;
  std::uniform_int_distribution<std::int64_t> pick(0, ceiling > 0 ? ceiling : 1);
  return !ctx.WaitFor(std::chrono::microseconds(pick(rng)));
}

}  // namespace

bool IsPaymentAlreadyCredited(const core::Error& error) {
  return error.Is(storage::ErrPaymentAlreadyCredited);
}

WalletServiceImpl::WalletServiceImpl(core::LoggerPtr logger,
                                     std::shared_ptr<storage::AccountRepository> repository,
                                     std::shared_ptr<const peers::CurrencyClient> currency_client,
                                     std::shared_ptr<storage::HistoryRepository> histories,
                                     std::shared_ptr<const settle::Settler> settler,
                                     WalletServiceSettings settings, core::Metrics* metrics)
    : logger_(std::move(logger)),
      repository_(std::move(repository)),
      currency_client_(std::move(currency_client)),
      histories_(std::move(histories)),
      settler_(std::move(settler)),
      settings_(settings),
      metrics_(metrics) {
  if (!logger_) core::RefuseToBuild("logger is nil on <New (wallet service)>");
  if (!repository_) core::RefuseToBuild("repository is nil on <New (wallet service)>");
  if (!currency_client_) core::RefuseToBuild("CurrencyClient is nil on <New (wallet service)>");
  if (!histories_) core::RefuseToBuild("HistoryRepository is nil on <New (wallet service)>");
  if (!settler_) core::RefuseToBuild("Settler is nil on <New (wallet service)>");
  if (settings_.MaxAttempts < 1) settings_.MaxAttempts = 1;
}

storage::OutboxEntry WalletServiceImpl::NewEntry() const {
  storage::OutboxEntry entry;
  entry.ID = storage::NewObjectID();
  entry.CreatedAt = models::Now();
  entry.TraceID = core::CurrentTraceID();
  entry.LeaseUntil =
      entry.CreatedAt + std::chrono::duration_cast<models::Timestamp::duration>(settings_.Grace);
  return entry;
}

void WalletServiceImpl::FinishNow(storage::OutboxEntry entry, const models::Account& account,
                                  std::string_view act) const {
  core::FaultPoint(fmt::format("{}.after-write", act));
  entry.AccountID = account.ID;
  entry.UserID = account.UserID;
  const auto settle_ctx =
      core::Context::WithTimeout(core::Context::Background(), settings_.SettleTimeout);
  std::string step;
  auto finished = settler_->Finish(settle_ctx, entry, settings_.BrokerWait, act, &step);
  if (!finished) {
    logger_->Error(
        fmt::format("{} left to the relay on <{}> of <WalletService>", act,
                    act == "checkout" ? "WithdrawAccountWalletMoney" : "ReplenishAccountWallet"),
        {TextField("userID", account.UserID), TextField("entryID", entry.ID),
         TextField("step", step), core::ErrorField(finished.error())});
    if (metrics_) metrics_->OutboxLeftToRelay(act);
  }
}

void WalletServiceImpl::ForgetOldPayments(const models::Account& account) const {
  // Looked at once every KeepCredited credits past the bound, not after each one: a credit
  // adds exactly one id, so every size is passed through, and between two looks the guard
  // holds at most KeepCredited ids more than it must.
  const std::size_t held = account.CreditedPayments.size();
  const std::size_t keep = settings_.KeepCredited;
  if (held <= keep || (keep > 0 && held % keep != 1 % keep)) return;
  const auto ctx = core::Context::WithTimeout(core::Context::Background(), settings_.SettleTimeout);
  const auto before = models::Now() - std::chrono::duration_cast<models::Timestamp::duration>(
                                          settings_.ForgetCreditedAfter);
  auto old = histories_->TopUpsRecordedBefore(ctx, account.CreditedPayments, before);
  if (!old || old->empty()) return;
  if (auto forgotten = repository_->ForgetCreditedPayments(ctx, account.ID, *old); !forgotten) {
    logger_->Warn(
        "failed to forget credited payments on <ReplenishAccountWallet> of "
        "<WalletService>",
        {TextField("userID", account.UserID), core::ErrorField(forgotten.error())});
  }
}

bool WalletServiceImpl::RetryAfterConflict(const core::Error& error, int attempt) const {
  if (!ChangedConcurrently(error)) return false;
  const bool retry = attempt < settings_.MaxAttempts;
  if (metrics_ && retry) metrics_->WalletConflictRetried();
  if (metrics_ && !retry) metrics_->WalletConflictGaveUp();
  return retry;
}

core::Result<models::Account> WalletServiceImpl::ReplenishAccountWallet(
    const core::Context& ctx, const wallet::ReplenishAccountWallet& request) {
  constexpr const char* kOperation = "ReplenishAccountWallet";
  const std::string& user_id = request.Account.UserID;
  const bool paid_internal = request.Currency == kInternalCurrency;
  // Why no delivery of a payment is credited twice. The credit's write requires the payment
  // id to be absent from the account's guard ("creditedPayments") and adds it, in one atomic
  // update, so of any deliveries whose writes meet the id in the guard only the first
  // writes. An id leaves the guard (ForgetOldPayments) only once its top-up record has been
  // stored for ForgetCreditedAfter (24 h); the record is stamped when it is stored, and
  // a payment id has one record (unique index). A delivery either finds that record below
  // and stops, or looked before the record was stored; it then writes within
  // kCreditLifetime of that look, long before the record is old enough for the id to leave
  // the guard, so its write still meets the id there and is refused.
  const auto bounded = core::Context::WithTimeout(ctx, kCreditLifetime);
  if (request.PaymentID.empty()) {
    return core::Fail(fmt::format("payment id is empty on <{}> of <{}>", kOperation, kComponent),
                      core::ErrInvalidArgs);
  }
  auto recorded = histories_->HasTopUp(bounded, request.PaymentID);
  if (!recorded) {
    logger_->Error("failed to look for the top-up on <ReplenishAccountWallet> of <WalletService>",
                   {TextField("userID", user_id), core::ErrorField(recorded.error())});
    return core::Fail(recorded.error());
  }
  if (*recorded) {
    logger_->Info("payment already credited on <ReplenishAccountWallet> of <WalletService>",
                  {TextField("userID", user_id), TextField("paymentID", request.PaymentID)});
    return core::Fail(core::Error::New(
        fmt::format("failed to replenish wallet on <{}> of <{}>", kOperation, kComponent),
        core::Error::Tagged(storage::ErrPaymentAlreadyCredited,
                            fmt::format("payment <{}> already credited", request.PaymentID)),
        core::ErrConflict));
  }
  Conversions conversions(*currency_client_, bounded);
  models::Account account = request.Account;
  storage::OutboxEntry entry = NewEntry();

  for (int attempt = 1;; ++attempt) {
    const models::Wallet& from = account.Wallet;
    const std::string currency = EffectiveCurrency(from);

    std::int64_t credit_cash = request.Cash;
    if (request.Currency != currency) {
      auto converted = conversions.Translate(0, request.Cash, request.Currency, currency);
      if (!converted) {
        logger_->Error("failed to translate cash on <ReplenishAccountWallet> of <WalletService>",
                       {core::ErrorField(converted.error())});
        return core::Fail(converted.error());
      }
      credit_cash = *converted;
    }
    std::int64_t credit_money = request.Cash;
    if (!paid_internal) {
      auto converted = conversions.Translate(1, request.Cash, request.Currency, kInternalCurrency);
      if (!converted) {
        logger_->Error("failed to translate money on <ReplenishAccountWallet> of <WalletService>",
                       {core::ErrorField(converted.error())});
        return core::Fail(converted.error());
      }
      credit_money = *converted;
    }

    models::Wallet to = from;
    to.Currency = currency;
    to.LastPaymentID = request.PaymentID;
    if (__builtin_add_overflow(from.Cash, credit_cash, &to.Cash) ||
        __builtin_add_overflow(from.Money, credit_money, &to.Money) ||
        __builtin_add_overflow(from.PurchasesAmount, credit_money, &to.PurchasesAmount)) {
      logger_->Error("credit out of range on <ReplenishAccountWallet> of <WalletService>",
                     {TextField("userID", user_id),
                      {"Cash", credit_cash},
                      {"Money", credit_money},
                      {"wallet", boost::json::value_from(from)}});
      return OutOfRange(kOperation, "wallet after the credit");
    }

    models::History top_up;
    // The act's first record is stored under the entry's own id, so a record names its act.
    top_up.ID = entry.ID;
    top_up.UserID = user_id;
    top_up.Key = "replenishWallet";
    top_up.Comment = paid_internal ? "Успешное пополнение средств (Без конвертации валюты)"
                                   : "Успешное пополнение средств (C конвертацией валюты)";
    top_up.RawDetails = fmt::format("{}{}", request.Cash, request.Currency);
    top_up.CreatedAt = top_up.UpdatedAt = entry.CreatedAt;
    entry.Records.clear();
    entry.Records.push_back({.Record = std::move(top_up), .PaymentID = request.PaymentID});
    for (auto record : request.Records) {
      record.ID = storage::NewObjectID();
      record.CreatedAt = record.UpdatedAt = entry.CreatedAt;
      entry.Records.push_back({.Record = std::move(record), .PaymentID = {}});
    }

    storage::CreditWrite write{.AccountID = account.ID,
                               .From = from,
                               .To = to,
                               .PaymentID = request.PaymentID,
                               .Entry = entry};
    auto updated = repository_->Credit(bounded, user_id, write);
    if (!updated && RetryAfterConflict(updated.error(), attempt)) {
      if (!BackOff(bounded, attempt, settings_.BackoffStep)) return core::Fail(updated.error());
      auto fresh = repository_->FindByUserID(bounded, user_id);
      if (!fresh) {
        logger_->Error("failed to find account on <ReplenishAccountWallet> of <WalletService>",
                       {core::ErrorField(fresh.error()), TextField("userID", user_id)});
        return core::Fail(fresh.error());
      }
      account = std::move(*fresh);
      continue;
    }
    if (!updated) {
      if (IsPaymentAlreadyCredited(updated.error())) {
        logger_->Info("payment already credited on <ReplenishAccountWallet> of <WalletService>",
                      {TextField("userID", user_id), TextField("paymentID", request.PaymentID)});
        return core::Fail(updated.error());
      }
      core::Logger::Fields fields{core::ErrorField(updated.error()),
                                  TextField("Currency", currency),
                                  {"Money", to.Money},
                                  {"Cash", to.Cash}};
      if (!paid_internal) fields.push_back({"Is currensy equal internal", false});
      logger_->Error("failed to replenish wallet on <ReplenishAccountWallet> of <WalletService>",
                     fields);
      return core::Fail(updated.error());
    }

    // The money has moved: from here on the answer is success, and what the act owes is
    // finished now or by the relay.
    FinishNow(std::move(entry), *updated, "credit");
    ForgetOldPayments(*updated);
    return updated;
  }
}

core::Result<models::Account> WalletServiceImpl::WithdrawAccountWalletMoney(
    const core::Context& ctx, const WithdrawAccountWallet& request) {
  constexpr const char* kOperation = "WithdrawAccountWalletMoney";
  const std::string& user_id = request.Account.UserID;
  const std::vector<std::string>& priced_cart = request.Account.Cart;
  Conversions conversions(*currency_client_, ctx);
  models::Account account = request.Account;
  storage::OutboxEntry entry = NewEntry();
  models::History purchase = request.Purchase;
  // Stored under the entry's own id: a purchase record names the act whose publications carry
  // that id in their header.
  purchase.ID = entry.ID;
  purchase.UserID = user_id;
  purchase.CreatedAt = purchase.UpdatedAt = entry.CreatedAt;
  entry.Records.push_back({.Record = std::move(purchase), .PaymentID = {}});
  entry.Publications = request.Publications;

  for (int attempt = 1;; ++attempt) {
    const models::Wallet& from = account.Wallet;
    const std::string currency = EffectiveCurrency(from);

    // Checked against the very wallet this debit replaces: a debit that lost a race to
    // another is checked again against the balance that other one left.
    if (request.Money > from.Money) {
      const __int128 shortfall = static_cast<__int128>(request.Money) - from.Money;
      logger_->Error("insufficient funds on <WithdrawAccountWalletMoney> of <WalletService>",
                     {TextField("userID", user_id),
                      {"Money", request.Money},
                      {"wallet", boost::json::value_from(from)}});
      return core::Fail(fmt::format("insufficient funds: {}", shortfall),
                        core::ErrInsufficientFunds);
    }

    std::int64_t debit_cash = request.Money;
    if (currency != kInternalCurrency) {
      auto converted = conversions.Translate(0, request.Money, kInternalCurrency, currency);
      if (!converted) {
        logger_->Error(
            "failed to translate money on <WithdrawAccountWalletMoney> of <WalletService>",
            {core::ErrorField(converted.error())});
        return core::Fail(converted.error());
      }
      debit_cash = *converted;
    }

    models::Wallet to = from;
    to.Currency = currency;
    if (__builtin_sub_overflow(from.Cash, debit_cash, &to.Cash) ||
        __builtin_sub_overflow(from.Money, request.Money, &to.Money) ||
        __builtin_add_overflow(from.Spent, request.Money, &to.Spent)) {
      logger_->Error("debit out of range on <WithdrawAccountWalletMoney> of <WalletService>",
                     {TextField("userID", user_id),
                      {"Cash", debit_cash},
                      {"Money", request.Money},
                      {"wallet", boost::json::value_from(from)}});
      return OutOfRange(kOperation, "wallet after the debit");
    }

    auto updated = repository_->Checkout(
        ctx, user_id,
        storage::CheckoutWrite{
            .AccountID = account.ID, .From = from, .To = to, .Cart = priced_cart, .Entry = entry});
    if (!updated && RetryAfterConflict(updated.error(), attempt)) {
      if (!BackOff(ctx, attempt, settings_.BackoffStep)) return core::Fail(updated.error());
      auto fresh = repository_->FindByUserID(ctx, user_id);
      if (!fresh) {
        logger_->Error("failed to find account on <WithdrawAccountWalletMoney> of <WalletService>",
                       {core::ErrorField(fresh.error()), TextField("userID", user_id)});
        return core::Fail(fresh.error());
      }
      // Paying another cart than the one priced would charge the wrong price; a cart
      // emptied meanwhile was paid by a concurrent checkout. Nothing was taken.
      if (fresh->Cart != priced_cart) {
        logger_->Warn(
            "cart changed during payment on <WithdrawAccountWalletMoney> of "
            "<WalletService>",
            {TextField("userID", user_id)});
        return core::Fail(kCartChanged, core::ErrConflict);
      }
      account = std::move(*fresh);
      continue;
    }
    if (!updated) {
      logger_->Error("failed to withdraw money on <WithdrawAccountWalletMoney> of <WalletService>",
                     {core::ErrorField(updated.error()),
                      TextField("Currency", currency),
                      {"Money", to.Money},
                      {"Cash", to.Cash}});
      return updated;
    }
    // The money has moved: from here on the answer is success, and what the purchase owes is
    // finished now or by the relay.
    FinishNow(std::move(entry), *updated, "checkout");
    return updated;
  }
}

core::Result<models::Account> WalletServiceImpl::ChangeCurrency(const core::Context& ctx,
                                                                const std::string& user_id,
                                                                const std::string& currency) {
  auto account = repository_->FindByUserID(ctx, user_id);
  Conversions conversions(*currency_client_, ctx);
  for (int attempt = 1;; ++attempt) {
    if (!account) {
      logger_->Error("failed to find account on <ChangeCurrency> of <WalletService>",
                     {core::ErrorField(account.error()), TextField("userID", user_id),
                      TextField("currency", currency)});
      return core::Fail(account.error());
    }
    const models::Wallet& from = account->Wallet;
    // A new wallet's blank code means the internal currency; asking the converter about ""
    // would refuse every first change. The call is made even for the currency the wallet
    // already has.
    auto cash = conversions.Translate(0, from.Cash, EffectiveCurrency(from), currency);
    if (!cash) {
      logger_->Error("failed to translate currency on <ChangeCurrency> of <WalletService>",
                     {core::ErrorField(cash.error())});
      return core::Fail(cash.error());
    }
    models::Wallet to = from;
    to.Cash = *cash;
    to.Currency = currency;

    auto updated = repository_->ChangeCurrency(
        ctx, user_id,
        storage::CurrencyChange{
            .AccountID = account->ID, .From = from, .Cash = to.Cash, .Currency = to.Currency});
    if (!updated && RetryAfterConflict(updated.error(), attempt)) {
      if (!BackOff(ctx, attempt, settings_.BackoffStep)) return core::Fail(updated.error());
      account = repository_->FindByUserID(ctx, user_id);
      continue;
    }
    if (!updated) {
      logger_->Error("failed to update wallet on <ChangeCurrency> of <WalletService>",
                     {core::ErrorField(updated.error())});
    }
    return updated;
  }
}

}  // namespace customer::domain::wallet
