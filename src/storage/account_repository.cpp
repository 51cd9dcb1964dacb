#include "storage/account_repository.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>

#include "models/fields.h"
#include "storage/detail/codecs.h"
#include "storage/detail/common.h"
#include "storage/detail/driver.h"
#include "storage/errors.h"
#include "storage/find.h"

namespace customer::storage {

namespace {

namespace fields = models::fields;
using detail::Bson;

constexpr const char* kComponent = "AccountRepository";

Bson LiveFilter(std::string_view user_id) {
  Bson filter;
  filter.Str(fields::Account::UserID, user_id).Bool(fields::Account::IsDeleted, false);
  return filter;
}

Document LiveFilterDocument(std::string_view user_id) {
  Document doc;
  detail::BsonOf(doc) = LiveFilter(user_id);
  return doc;
}

// One find-and-modify on the live account (a delete when `update` is null), decoded.
core::Result<models::Account> ModifyLive(const core::Context& ctx, const Collection& mongo,
                                         const Bson& filter, const Bson* update) {
  auto doc = detail::FindAndModify(ctx, mongo, filter, update);
  if (!doc) return core::Fail(doc.error());
  models::Account account;
  auto decoded = detail::DecodeAccount(doc->get(), account);
  if (!decoded) return core::Fail(decoded.error());
  return account;
}

// "$set" of the given fields plus "updatedAt".
Bson SetWithUpdatedAt(models::Timestamp now, const std::function<void(Bson&)>& fill) {
  Bson set;
  fill(set);
  set.Time(fields::Account::UpdatedAt, now);
  Bson update;
  update.Doc("$set", set);
  return update;
}

core::Field Text(const char* key, std::string_view value) {
  return core::Field{key, boost::json::string(value)};
}

std::unexpected<core::Error> Failure(const std::string& message, const core::Error& cause) {
  return core::Fail(core::Error::New(message, cause, detail::KindOfSingle(cause)));
}

}  // namespace

MongoAccountRepository::MongoAccountRepository(AccountRepositoryDeps deps)
    : logger_(std::move(deps.Logger)), mongo_(std::move(deps.MongoDB)) {
  detail::RequireDeps(logger_, mongo_, "NewAccountRepository");
}

std::shared_ptr<AccountRepository> NewAccountRepository(AccountRepositoryDeps deps) {
  return std::make_shared<MongoAccountRepository>(std::move(deps));
}

core::Result<models::Account> MongoAccountRepository::FindByUserID(const core::Context& ctx,
                                                                   std::string_view user_id) {
  RequestSettings settings{mongo_, std::nullopt, LiveFilterDocument(user_id)};
  auto account = FindOne<models::Account>(ctx, settings);
  if (!account) {
    logger_->Error("failed to find account by userID on <FindByUserID> of <AccountRepository>",
                   {Text("id", user_id), core::ErrorField(account.error())});
    return Failure(fmt::format("failed to find account with <{}> on <FindByUserID> of <{}>",
                               user_id, kComponent),
                   account.error());
  }
  return account;
}

core::Result<std::vector<models::Account>> MongoAccountRepository::FindMany(
    const core::Context& ctx, std::int64_t page, std::int64_t limit) {
  constexpr const char* kMessage =
      "failed to find many accounts on <FindMany> of <AccountRepository>";
  std::int64_t skip = 0;
  if (page < 1 || limit < 0 || __builtin_mul_overflow(page - 1, limit, &skip)) {
    auto cause = core::Error::Plain(
        fmt::format("page {} with limit {} does not address a page of accounts", page, limit));
    logger_->Error(kMessage,
                   {{"page", page}, {"limit", limit}, {"skip", nullptr}, core::ErrorField(cause)});
    return core::Fail(core::Error::New(kMessage, cause, core::ErrInvalidArgs));
  }
  Document filter;
  filter.Append(fields::Account::IsDeleted, false);
  FindOptions options;
  options.Skip = skip;
  options.Limit = limit;
  auto accounts = Find<models::Account>(ctx, RequestSettings{mongo_, options, filter});
  if (!accounts) {
    logger_->Error(
        kMessage,
        {{"page", page}, {"limit", limit}, {"skip", skip}, core::ErrorField(accounts.error())});
    return core::Fail(core::Error::New(kMessage, accounts.error(), core::ErrInternalError));
  }
  return accounts;
}

core::Result<std::int64_t> MongoAccountRepository::CountAll(const core::Context& ctx) {
  Bson filter;
  filter.Bool(fields::Account::IsDeleted, false);
  auto count = detail::CountDocuments(ctx, mongo_, filter);
  if (!count) {
    constexpr const char* kMessage =
        "failed to count all documents on <CountAll> of <AccountRepository>";
    logger_->Error(kMessage, {core::ErrorField(count.error())});
    return core::Fail(core::Error::New(kMessage, count.error(), core::ErrInternalError));
  }
  return count;
}

core::Result<models::Account> MongoAccountRepository::Insert(const core::Context& ctx,
                                                             models::Account account) {
  models::Sanitize(account);
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  Bson doc;
  doc.Oid(fields::Account::ID, oid);
  doc.Concat(detail::EncodeAccount(account));
  auto inserted = detail::InsertOne(ctx, mongo_, doc);
  if (!inserted) {
    constexpr const char* kMessage = "failed to insert account on <Insert> of <AccountRepository>";
    logger_->Error(kMessage, {{"account", boost::json::value_from(account)},
                              core::ErrorField(inserted.error())});
    return core::Fail(core::Error::New(kMessage, inserted.error(), core::ErrInternalError));
  }
  account.ID = detail::ObjectIDHex(oid);
  return account;
}

core::Result<models::Account> MongoAccountRepository::Remove(const core::Context& ctx,
                                                             std::string_view user_id) {
  Bson set;
  set.Bool(fields::Account::IsDeleted, true).Time(fields::Account::DeletedAt, models::Now());
  Bson update;
  update.Doc("$set", set);
  auto account = ModifyLive(ctx, mongo_, LiveFilter(user_id), &update);
  if (!account) {
    logger_->Error("failed to set 'deleted=true' on <Delete> of <AccountRepository>",
                   {Text("id", user_id), core::ErrorField(account.error())});
    return Failure(
        fmt::format("failed to remove account with <{}> on <Remove> of <{}>", user_id, kComponent),
        account.error());
  }
  return account;
}

core::Result<models::Account> MongoAccountRepository::Delete(const core::Context& ctx,
                                                             std::string_view user_id) {
  auto account = ModifyLive(ctx, mongo_, LiveFilter(user_id), nullptr);
  if (!account) {
    logger_->Error("failed delete account on <Delete> of <AccountRepository>",
                   {Text("id", user_id), core::ErrorField(account.error())});
    return Failure(
        fmt::format("failed to remove account with <{}> on <Delete> of <{}>", user_id, kComponent),
        account.error());
  }
  return account;
}

core::Result<models::Account> MongoAccountRepository::AddItemToCart(const core::Context& ctx,
                                                                    std::string_view user_id,
                                                                    std::string_view item_id) {
  Bson add;
  add.Str(fields::Account::Cart, item_id);
  Bson set;
  set.Time(fields::Account::UpdatedAt, models::Now());
  Bson update;
  update.Doc("$addToSet", add).Doc("$set", set);
  auto account = ModifyLive(ctx, mongo_, LiveFilter(user_id), &update);
  if (!account) {
    logger_->Error(
        "failed to add item on <AddItemToCart> of <AccountRepository>",
        {Text("userID", user_id), Text("itemID", item_id), core::ErrorField(account.error())});
    return Failure(
        fmt::format("failed to add item <{}> account with <{}> on <AddItemToCart> of <{}>", item_id,
                    user_id, kComponent),
        account.error());
  }
  return account;
}

core::Result<models::Account> MongoAccountRepository::RemoveItemFromCart(const core::Context& ctx,
                                                                         std::string_view user_id,
                                                                         std::string_view item_id) {
  Bson pull;
  pull.Str(fields::Account::Cart, item_id);
  Bson set;
  set.Time(fields::Account::UpdatedAt, models::Now());
  Bson update;
  update.Doc("$pull", pull).Doc("$set", set);
  auto account = ModifyLive(ctx, mongo_, LiveFilter(user_id), &update);
  if (!account) {
    logger_->Error(
        "failed to remove item on <RemoveItemFromCart> of <AccountRepository>",
        {Text("userID", user_id), Text("itemID", item_id), core::ErrorField(account.error())});
    return Failure(
        fmt::format("failed to remove item <{}> account with <{}> on <RemoveItemFromCart> of <{}>",
                    item_id, user_id, kComponent),
        account.error());
  }
  return account;
}

core::Result<models::Account> MongoAccountRepository::ChangeWallet(const core::Context& ctx,
                                                                   std::string_view user_id,
                                                                   const models::Wallet& wallet) {
  auto update = SetWithUpdatedAt(models::Now(), [&wallet](Bson& set) {
    set.Doc(fields::Account::Wallet, detail::EncodeWallet(wallet));
  });
  auto account = ModifyLive(ctx, mongo_, LiveFilter(user_id), &update);
  if (!account) {
    logger_->Error("failed to change wallet on <ChangeWallet> of <AccountRepository>",
                   {core::ErrorField(account.error()),
                    Text("userID", user_id),
                    {"wallet", boost::json::value_from(wallet)}});
    return Failure(fmt::format("failed to change wallet of account <{}> on <ChangeWallet> of <{}>",
                               user_id, kComponent),
                   account.error());
  }
  return account;
}

core::Result<models::Account> MongoAccountRepository::ChangeWalletIfUnchanged(
    const core::Context& ctx, std::string_view user_id, const WalletChange& change) {
  // Every wallet field is matched on its own path, so the match does not depend on the
  // order in which the stored wallet's keys happen to be written.
  Bson filter = LiveFilter(user_id);
  const auto path = [](const char* key) {
    return std::string(fields::Account::Wallet) + "." + key;
  };
  filter.Int64(path(fields::Wallet::Cash), change.From.Cash)
      .Str(path(fields::Wallet::Currency), change.From.Currency)
      .Int64(path(fields::Wallet::Spent), change.From.Spent)
      .Int64(path(fields::Wallet::PurchasesAmount), change.From.PurchasesAmount)
      .Int64(path(fields::Wallet::Money), change.From.Money)
      .Str(path(fields::Wallet::LastPaymentID), change.From.LastPaymentID);
  if (!change.PaymentID.empty()) {
    Bson not_credited;
    not_credited.Str("$ne", change.PaymentID);
    filter.Doc(fields::Account::CreditedPayments, not_credited);
  }
  auto update = SetWithUpdatedAt(models::Now(), [&change](Bson& set) {
    set.Doc(fields::Account::Wallet, detail::EncodeWallet(change.To));
  });
  if (!change.PaymentID.empty()) {
    Bson push;
    push.Str(fields::Account::CreditedPayments, change.PaymentID);
    update.Doc("$push", push);
  }

  const std::string message = fmt::format(
      "failed to change wallet of account <{}> on <ChangeWallet> of <{}>", user_id, kComponent);
  auto account = ModifyLive(ctx, mongo_, filter, &update);
  if (account) return account;

  core::Error cause = account.error();
  if (cause.Is(ErrNoDocuments)) {
    // Nothing matched: tell a missing account from a wallet that moved on, by looking again.
    // Whatever the second look finds, nothing was written.
    auto current = Find<models::Account>(
        ctx,
        RequestSettings{mongo_,
                        FindOptions{.Skip = std::nullopt, .Limit = 1, .Sort = {}, .Projection = {}},
                        LiveFilterDocument(user_id)});
    if (current && !current->empty()) {
      const auto& credited = current->front().CreditedPayments;
      const bool already =
          !change.PaymentID.empty() &&
          std::find(credited.begin(), credited.end(), change.PaymentID) != credited.end();
      cause = already ? core::Error::Tagged(
                            ErrPaymentAlreadyCredited,
                            fmt::format("payment <{}> already credited", change.PaymentID))
                      : core::Error::Tagged(ErrChangedConcurrently);
      logger_->Warn(
          already ? "payment already credited on <ChangeWallet> of <AccountRepository>"
                  : "wallet changed concurrently on <ChangeWallet> of <AccountRepository>",
          {core::ErrorField(cause), Text("userID", user_id), Text("paymentID", change.PaymentID)});
      return core::Fail(core::Error::New(message, cause, core::ErrConflict));
    }
    if (!current) cause = current.error();
  }
  logger_->Error("failed to change wallet on <ChangeWallet> of <AccountRepository>",
                 {core::ErrorField(cause),
                  Text("userID", user_id),
                  {"wallet", boost::json::value_from(change.To)}});
  return Failure(message, cause);
}

core::Result<models::Account> MongoAccountRepository::ClearCart(const core::Context& ctx,
                                                                std::string_view user_id) {
  auto update =
      SetWithUpdatedAt(models::Now(), [](Bson& set) { set.Strings(fields::Account::Cart, {}); });
  auto account = ModifyLive(ctx, mongo_, LiveFilter(user_id), &update);
  if (!account) {
    logger_->Error("failed to clear cart on <ClearCart> of <AccountRepository>",
                   {Text("userID", user_id), core::ErrorField(account.error())});
    return Failure(fmt::format("failed to clear cart of account <{}> on <ClearCart> of <{}>",
                               user_id, kComponent),
                   account.error());
  }
  return account;
}

core::Result<models::Account> MongoAccountRepository::SetStatus(
    const core::Context& ctx, std::string_view user_id, const models::AccountStatus& status) {
  auto update = SetWithUpdatedAt(
      models::Now(), [&status](Bson& set) { set.Str(fields::Account::Status, status); });
  auto account = ModifyLive(ctx, mongo_, LiveFilter(user_id), &update);
  if (!account) {
    logger_->Error(
        "failed to set status on <SetStatus> of <AccountRepository>",
        {core::ErrorField(account.error()), Text("userID", user_id), Text("status", status)});
    return Failure(fmt::format("failed to set status <{}> to account <{}> on <SetStatus> of <{}>",
                               status, user_id, kComponent),
                   account.error());
  }
  return account;
}

core::Result<models::Account> MongoAccountRepository::UpdateName(const core::Context& ctx,
                                                                 std::string_view user_id,
                                                                 const models::Name& name) {
  auto update = SetWithUpdatedAt(models::Now(), [&name](Bson& set) {
    set.Doc(fields::Account::Name, detail::EncodeName(name));
  });
  auto account = ModifyLive(ctx, mongo_, LiveFilter(user_id), &update);
  if (!account) {
    logger_->Error("failed to change name on <UpdateName> of <AccountRepository>",
                   {core::ErrorField(account.error()),
                    Text("userID", user_id),
                    {"name", boost::json::value_from(name)}});
    return Failure(fmt::format("failed to change name of account <{}> on <UpdateName> of <{}>",
                               user_id, kComponent),
                   account.error());
  }
  return account;
}

}  // namespace customer::storage
