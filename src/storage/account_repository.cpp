#include "storage/account_repository.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>

#include "models/fields.h"
#include "storage/codecs.h"
#include "storage/detail/common.h"
#include "storage/errors.h"
#include "storage/find.h"
#include "storage/mongo.h"
#include "storage/query_shapes.h"

namespace customer::storage {

namespace {

namespace fields = models::fields;
constexpr const char* kComponent = "AccountRepository";

// A database from before the unique live-account index may hold several live accounts of
// one user; every operation then addresses the oldest of them, so reads and writes agree.
const QueryShape kLiveAccount{kAccountsCollection,
                              "the live account of a user, oldest first",
                              {fields::Account::UserID, fields::Account::IsDeleted},
                              {{fields::Account::CreatedAt, 1}, {fields::Account::ID, 1}},
                              {}};
// The managers' page of live accounts, and their count.
const QueryShape kLiveAccounts{
    kAccountsCollection, "live accounts", {fields::Account::IsDeleted}, {}, {}};

const QueryShape* const kAccountQueries[] = {&kLiveAccount, &kLiveAccounts};

ShapeFilter LiveFilter(std::string_view user_id) {
  ShapeFilter filter(kLiveAccount);
  filter.Eq(fields::Account::UserID, user_id).Eq(fields::Account::IsDeleted, false);
  return filter;
}

RequestSettings OldestLive(const Collection& mongo, const ShapeFilter& filter) {
  FindOptions options;
  options.Limit = 1;
  options.Sort = SortOf(kLiveAccount);
  return RequestSettings{mongo, std::move(options), filter.Build()};
}

// "$set" of the given fields plus "updatedAt".
Document SetWithUpdatedAt(models::Timestamp now, const std::function<void(Document&)>& fill) {
  Document set;
  fill(set);
  set.Append(fields::Account::UpdatedAt, now);
  Document update;
  update.Append("$set", set);
  return update;
}

core::Field Text(const char* key, std::string_view value) {
  return core::Field{key, boost::json::string(value)};
}

std::unexpected<core::Error> Failure(const std::string& message, const core::Error& cause) {
  return core::Fail(core::Error::New(message, cause, detail::KindOfSingle(cause)));
}

}  // namespace

std::span<const QueryShape* const> AccountQueries() { return kAccountQueries; }

MongoAccountRepository::MongoAccountRepository(AccountRepositoryDeps deps)
    : logger_(std::move(deps.Logger)), mongo_(std::move(deps.MongoDB)) {
  detail::RequireDeps(logger_, mongo_, "NewAccountRepository");
}

std::shared_ptr<AccountRepository> NewAccountRepository(AccountRepositoryDeps deps) {
  return std::make_shared<MongoAccountRepository>(std::move(deps));
}

core::Result<models::Account> MongoAccountRepository::FindByUserID(const core::Context& ctx,
                                                                   std::string_view user_id) {
  auto account = FindOne<models::Account>(ctx, OldestLive(mongo_, LiveFilter(user_id)));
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
  ShapeFilter filter(kLiveAccounts);
  filter.Eq(fields::Account::IsDeleted, false);
  FindOptions options;
  options.Skip = skip;
  options.Limit = limit;
  auto accounts = Find<models::Account>(ctx, RequestSettings{mongo_, options, filter.Build()});
  if (!accounts) {
    logger_->Error(
        kMessage,
        {{"page", page}, {"limit", limit}, {"skip", skip}, core::ErrorField(accounts.error())});
    return core::Fail(core::Error::New(kMessage, accounts.error(), core::ErrInternalError));
  }
  return accounts;
}

core::Result<std::int64_t> MongoAccountRepository::CountAll(const core::Context& ctx) {
  ShapeFilter filter(kLiveAccounts);
  filter.Eq(fields::Account::IsDeleted, false);
  auto count = Count(ctx, mongo_, filter.Build());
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
  Document doc = Encode(account);
  doc.Append(fields::Account::LiveUserID, account.UserID);
  auto inserted = InsertOne(ctx, mongo_, fields::Account::ID, doc);
  if (!inserted) {
    constexpr const char* kMessage = "failed to insert account on <Insert> of <AccountRepository>";
    logger_->Error(kMessage, {{"account", boost::json::value_from(account)},
                              core::ErrorField(inserted.error())});
    // A duplicate key here means the user already has a live account: a concurrent creation
    // won the race.
    return core::Fail(core::Error::New(
        kMessage, inserted.error(),
        inserted.error().Is(ErrDuplicateKey) ? core::ErrConflict : core::ErrInternalError));
  }
  account.ID = std::move(*inserted);
  return account;
}

core::Result<models::Account> MongoAccountRepository::Remove(const core::Context& ctx,
                                                             std::string_view user_id) {
  Document set;
  set.Append(fields::Account::IsDeleted, true).Append(fields::Account::DeletedAt, models::Now());
  Document unset;
  unset.Append(fields::Account::LiveUserID, "");
  Document update;
  update.Append("$set", set).Append("$unset", unset);
  auto account =
      FindOneAndUpdate<models::Account>(ctx, OldestLive(mongo_, LiveFilter(user_id)), update);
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
  auto account = FindOneAndDelete<models::Account>(ctx, OldestLive(mongo_, LiveFilter(user_id)));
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
  Document add;
  add.Append(fields::Account::Cart, item_id);
  Document set;
  set.Append(fields::Account::UpdatedAt, models::Now());
  Document update;
  update.Append("$addToSet", add).Append("$set", set);
  auto account =
      FindOneAndUpdate<models::Account>(ctx, OldestLive(mongo_, LiveFilter(user_id)), update);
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
  Document pull;
  pull.Append(fields::Account::Cart, item_id);
  Document set;
  set.Append(fields::Account::UpdatedAt, models::Now());
  Document update;
  update.Append("$pull", pull).Append("$set", set);
  auto account =
      FindOneAndUpdate<models::Account>(ctx, OldestLive(mongo_, LiveFilter(user_id)), update);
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
  auto update = SetWithUpdatedAt(models::Now(), [&wallet](Document& set) {
    set.Append(fields::Account::Wallet, Encode(wallet));
  });
  auto account =
      FindOneAndUpdate<models::Account>(ctx, OldestLive(mongo_, LiveFilter(user_id)), update);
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
  ShapeFilter filter = LiveFilter(user_id);
  if (!change.AccountID.empty()) {
    if (!filter.AlsoObjectID(fields::Account::ID, change.AccountID)) {
      auto cause = core::Error::Plain(fmt::format("<{}> is not an account id", change.AccountID));
      logger_->Error("failed to change wallet on <ChangeWallet> of <AccountRepository>",
                     {core::ErrorField(cause), Text("userID", user_id)});
      return core::Fail(core::Error::New(
          fmt::format("failed to change wallet of account <{}> on <ChangeWallet> of <{}>", user_id,
                      kComponent),
          cause, core::ErrInvalidArgs));
    }
  }
  const auto path = [](const char* key) {
    return std::string(fields::Account::Wallet) + "." + key;
  };
  filter.Also(path(fields::Wallet::Cash), change.From.Cash)
      .Also(path(fields::Wallet::Currency), change.From.Currency)
      .Also(path(fields::Wallet::Spent), change.From.Spent)
      .Also(path(fields::Wallet::PurchasesAmount), change.From.PurchasesAmount)
      .Also(path(fields::Wallet::Money), change.From.Money)
      .Also(path(fields::Wallet::LastPaymentID), change.From.LastPaymentID);
  if (!change.PaymentID.empty()) {
    Document not_credited;
    not_credited.Append("$ne", change.PaymentID);
    filter.Also(fields::Account::CreditedPayments, not_credited);
  }
  auto update = SetWithUpdatedAt(models::Now(), [&change](Document& set) {
    set.Append(fields::Account::Wallet, Encode(change.To));
  });
  if (!change.PaymentID.empty()) {
    Document push;
    push.Append(fields::Account::CreditedPayments, change.PaymentID);
    update.Append("$push", push);
  }

  const std::string message = fmt::format(
      "failed to change wallet of account <{}> on <ChangeWallet> of <{}>", user_id, kComponent);
  auto account =
      FindOneAndUpdate<models::Account>(ctx, OldestLive(mongo_, filter), update);
  if (account) return account;

  core::Error cause = account.error();
  if (cause.Is(ErrNoDocuments)) {
    // Nothing matched: tell a missing account from a wallet that moved on, by looking again.
    // Whatever the second look finds, nothing was written.
    auto current = Find<models::Account>(ctx, OldestLive(mongo_, LiveFilter(user_id)));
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
  auto update = SetWithUpdatedAt(models::Now(), [](Document& set) {
    set.Append(fields::Account::Cart, std::vector<std::string>{});
  });
  auto account =
      FindOneAndUpdate<models::Account>(ctx, OldestLive(mongo_, LiveFilter(user_id)), update);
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
      models::Now(), [&status](Document& set) { set.Append(fields::Account::Status, status); });
  auto account =
      FindOneAndUpdate<models::Account>(ctx, OldestLive(mongo_, LiveFilter(user_id)), update);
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
  auto update = SetWithUpdatedAt(
      models::Now(), [&name](Document& set) { set.Append(fields::Account::Name, Encode(name)); });
  auto account =
      FindOneAndUpdate<models::Account>(ctx, OldestLive(mongo_, LiveFilter(user_id)), update);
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
