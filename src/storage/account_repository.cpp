/*
 * Stores accounts in MongoDB and keeps in each account an outbox of acts still owed, so a wallet
 * change and the record of it land in one document write. Checkout, Credit and ChangeCurrency go
 * through WriteIfUnchanged, which writes only while the stored wallet equals the one the caller
 * read. An entry is then found by DueOutboxEntries, taken by ClaimOutboxEntry and ended by
 * RemoveOutboxEntry, postponed by GiveBackOutboxEntry or set aside by ParkOutboxEntry, from where
 * UnparkOutboxEntry returns it. Single-account calls by user id address the oldest live account;
 * changes to one entry address the account by object id, soft-deleted or not.
 */
#include "storage/account_repository.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "models/fields.h"
#include "storage/codecs.h"
#include "storage/detail/bson.h"
#include "storage/detail/common.h"
#include "storage/detail/driver.h"
#include "storage/detail/outbox_codec.h"
#include "storage/errors.h"
#include "storage/find.h"
#include "storage/mongo.h"
#include "storage/query_shapes.h"

namespace customer::storage {

namespace {

namespace fields = models::fields;
constexpr const char* kComponent = "AccountRepository";

// A pause before a write refused as a conflict is tried again: longer with each attempt, and
// spread, so the writes that met once do not meet again.
std::chrono::milliseconds ConflictPause(int attempt) {
  // One generator per thread, seeded on that thread's first use, so no lock is needed around it.
  thread_local std::minstd_rand random{std::random_device{}()};
  // Both ends grow with the attempt: the first pause lies between 10 and 40 ms, the fourth between
  // 40 and 160 ms.
  std::uniform_int_distribution<int> spread(10 * attempt, 40 * attempt);
  return std::chrono::milliseconds(spread(random));
}

// A database from before the unique live-account index may hold several live accounts of
// one user; every operation then addresses the oldest of them, so reads and writes agree.
const QueryShape kLiveAccount{kAccountsCollection,
                              "the live account of a user, oldest first",
                              {fields::Account::UserID, fields::Account::IsDeleted},
                              {{fields::Account::CreatedAt, 1}, {fields::Account::ID, 1}},
                              {}};
// The managers' page of live accounts, and their count.
// In id order, which the index walks, so a page is the same page however often it is read.
const QueryShape kLiveAccounts{kAccountsCollection,
                               "live accounts in id order",
                               {fields::Account::IsDeleted},
                               {{fields::Account::ID, 1}},
                               {}};

// The relay's claims and removals of outbox entries and the guard's pruning address an
// account by the id its entry carries.
const QueryShape kAccountByID{
    kAccountsCollection, "an account by its id", {fields::Account::ID}, {}, {}};
// Entries whose holder's time ran out, and every entry (the backlog gauge): both bound the
// leases, which only accounts with entries carry, so an empty outbox costs no scan.
const QueryShape kDueOutbox{kAccountsCollection,
                            "accounts with an outbox entry past its lease, longest due first",
                            {},
                            {{detail::kOutboxLeaseUntilPath, 1}},
                            {detail::kOutboxLeaseUntilPath}};
const QueryShape kParkedOutbox{kAccountsCollection,
                               "accounts with a parked outbox entry, longest parked first",
                               {},
                               {{detail::kOutboxParkedAtPath, 1}},
                               {detail::kOutboxParkedAtPath}};
// No order is asked for, because CountOutbox works out the oldest entry itself.
const QueryShape kOutboxBacklog{
    kAccountsCollection, "accounts with any outbox entry", {}, {}, {detail::kOutboxLeaseUntilPath}};

// A payment whose top-up record an account's outbox still owes.
const QueryShape kOwingPayment{kAccountsCollection,
                               "the account owing the top-up record of a payment",
                               {detail::kOutboxPaymentIDPath},
                               {},
                               {}};

// AccountQueries hands out just this list, so a shape added above has to be entered here as well.
// In each shape the braces after the description hold the fields compared for equality, the sort
// keys with their direction, and the fields compared as a range; the methods below fill them
// through Eq or EqObjectID, SortOf and Range.
const QueryShape* const kAccountQueries[] = {&kLiveAccount,  &kLiveAccounts,  &kAccountByID,
                                             &kDueOutbox,    &kParkedOutbox,  &kOutboxBacklog,
                                             &kOwingPayment};

// Empty when `account_id` is not an object id.
std::optional<ShapeFilter> ByID(std::string_view account_id) {
  ShapeFilter filter(kAccountByID);
  // The id arrives as text and may not be an object id. Callers have to test the result before
  // using it: UnparkOutboxEntry then answers false, the others ErrInvalidArgs.
  if (!filter.EqObjectID(fields::Account::ID, account_id)) return std::nullopt;
  return filter;
}

// Equality with false does not match a document that lacks the field, so an account counts as live
// only when isDeleted is stored as false. Insert, Remove and the wallet writes depend on that
// reading of "live".
ShapeFilter LiveFilter(std::string_view user_id) {
  ShapeFilter filter(kLiveAccount);
  filter.Eq(fields::Account::UserID, user_id).Eq(fields::Account::IsDeleted, false);
  return filter;
}

// The sort and the limit of 1 belong together: creation time decides, and the id breaks a tie, so
// repeated calls with the same filter settle on the same account. A filter narrowed further, as in
// WriteIfUnchanged, picks the oldest among the accounts that still match.
RequestSettings OldestLive(const Collection& mongo, const ShapeFilter& filter) {
  FindOptions options;
  options.Limit = 1;
  options.Sort = SortOf(kLiveAccount);
  return RequestSettings{mongo, std::move(options), filter.Build()};
}

// "$set" of the given fields plus "updatedAt".
Document SetWithUpdatedAt(models::Timestamp now, const std::function<void(Document&)>& fill) {
  // The caller's fields go in first and "updatedAt" last; `fill` must not add "updatedAt" itself,
  // or the key would stand twice in the same $set.
  Document set;
  fill(set);
  set.Append(fields::Account::UpdatedAt, now);
  Document update;
  update.Append("$set", set);
  return update;
}

// For operations on a single account: the kind of the new error is derived from the cause, so a
// missing account can be told from a failing database. FindMany and CountAll do not use it and
// report ErrInternalError for a failed query.
std::unexpected<core::Error> Failure(const std::string& message, const core::Error& cause) {
  return core::Fail(core::Error::New(message, cause, detail::KindOfSingle(cause)));
}

}  // namespace

std::span<const QueryShape* const> AccountQueries() { return kAccountQueries; }

MongoAccountRepository::MongoAccountRepository(AccountRepositoryDeps deps)
    : logger_(std::move(deps.Logger)), mongo_(std::move(deps.MongoDB)) {
  // The members are checked, not `deps`, whose pointers have been moved out by now.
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
                   {core::TextField("id", user_id), core::ErrorField(account.error())});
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
  // Pages count from 1, so page 3 with a limit of 20 skips 40 accounts. The order of the tests
  // matters: page - 1 is computed only once the page is known to be at least 1, and the product is
  // checked because a huge page times the limit may not fit in 64 bits.
  if (page < 1 || limit < 0 || __builtin_mul_overflow(page - 1, limit, &skip)) {
    auto cause = core::Error::Plain(
        fmt::format("page {} with limit {} does not address a page of accounts", page, limit));
    // The skip is logged as null, since no usable value was computed for it.
    logger_->Error(kMessage,
                   {{"page", page}, {"limit", limit}, {"skip", nullptr}, core::ErrorField(cause)});
    return core::Fail(core::Error::New(kMessage, cause, core::ErrInvalidArgs));
  }
  // Sorted by id rather than by creation time, unlike the lookups of one user's account; without a
  // fixed order, skip and limit could show an account on two pages or on none.
  ShapeFilter filter(kLiveAccounts);
  filter.Eq(fields::Account::IsDeleted, false);
  FindOptions options;
  options.Skip = skip;
  options.Limit = limit;
  options.Sort = SortOf(kLiveAccounts);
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
  // The same shape and condition as FindMany, so the total and the pages speak of the same set of
  // accounts. Accounts created or removed between the two calls can still make them differ.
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
  // Must come before Encode, so that the stored document and the account returned at the end both
  // carry the sanitised values.
  models::Sanitize(account);
  Document doc = Encode(account);
  // This extra key carries the user id only while the account is live, and the unique index over
  // it is what refuses a second live account. Remove unsets the key, which lets the user have a
  // new account while the old document stays.
  doc.Append(fields::Account::LiveUserID, account.UserID);
  // Creations of one user's account by several instances can still meet in the unique index
  // and be broken as a deadlock, one of them rolled back whole; tried again, it is either the
  // one that lands or a duplicate.
  constexpr int kAttempts = 5;
  // Creations for one user within this process take turns. The hash picks one of a fixed set of
  // mutexes, so two different users can share one and merely wait for each other. Other processes
  // are not held back by it; for them the unique index decides. The lock stays held through the
  // retries and pauses below.
  const core::MutexLock one_at_a_time(
      creations_[std::hash<std::string_view>{}(account.UserID) % creations_.size()]);
  auto inserted = InsertOne(ctx, mongo_, fields::Account::ID, doc);
  // Only a write conflict is tried again. The counter starts at 1 for the insert already made, so
  // there are at most 5 inserts and 4 pauses, together 100 to 400 ms of waiting. A finished
  // context ends the loop before the next pause, and the last error is then reported.
  for (int attempt = 1;
       !inserted && inserted.error().Is(ErrWriteConflict) && attempt < kAttempts && !ctx.Done();
       ++attempt) {
    logger_->Warn("insert refused as a conflict, trying again on <Insert> of <AccountRepository>",
                  {core::TextField("userID", account.UserID), core::ErrorField(inserted.error())});
    std::this_thread::sleep_for(ConflictPause(attempt));
    inserted = InsertOne(ctx, mongo_, fields::Account::ID, doc);
  }
  // A conflict that outlasts the attempts ends up here too, and as it is no duplicate key it is
  // reported as ErrInternalError.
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
  // The id comes from the insert, so the returned account can be addressed by it at once.
  account.ID = std::move(*inserted);
  return account;
}

// A soft delete: the document stays with its wallet and outbox, but LiveFilter no longer matches
// it. Repeating the call therefore finds no account, unless the user has a further live one, which
// would then be taken.
core::Result<models::Account> MongoAccountRepository::Remove(const core::Context& ctx,
                                                             std::string_view user_id) {
  Document set;
  set.Append(fields::Account::IsDeleted, true).Append(fields::Account::DeletedAt, models::Now());
  Document unset;
  // $unset looks only at the key and ignores the value, so the empty string has no meaning. It has
  // to happen in the same update as the flag: a deleted account that kept the key would go on
  // blocking a new one in the unique index.
  unset.Append(fields::Account::LiveUserID, "");
  Document update;
  update.Append("$set", set).Append("$unset", unset);
  auto account =
      FindOneAndUpdate<models::Account>(ctx, OldestLive(mongo_, LiveFilter(user_id)), update);
  if (!account) {
    logger_->Error("failed to set 'deleted=true' on <Delete> of <AccountRepository>",
                   {core::TextField("id", user_id), core::ErrorField(account.error())});
    return Failure(
        fmt::format("failed to remove account with <{}> on <Remove> of <{}>", user_id, kComponent),
        account.error());
  }
  return account;
}

// Takes the whole document out of the collection, and with it the cart, the credited payments and
// any outbox entries, whereas Remove keeps them.
core::Result<models::Account> MongoAccountRepository::Delete(const core::Context& ctx,
                                                             std::string_view user_id) {
  auto account = FindOneAndDelete<models::Account>(ctx, OldestLive(mongo_, LiveFilter(user_id)));
  if (!account) {
    logger_->Error("failed delete account on <Delete> of <AccountRepository>",
                   {core::TextField("id", user_id), core::ErrorField(account.error())});
    return Failure(
        fmt::format("failed to remove account with <{}> on <Delete> of <{}>", user_id, kComponent),
        account.error());
  }
  return account;
}

core::Result<models::Account> MongoAccountRepository::AddItemToCart(const core::Context& ctx,
                                                                    std::string_view user_id,
                                                                    std::string_view item_id) {
  // $addToSet leaves the cart as it is when the item is already there, so adding the same item
  // twice gives one entry. The call still succeeds and moves "updatedAt", and a cart changed this
  // way makes a Checkout priced on the earlier cart miss its match.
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
        {core::TextField("userID", user_id), core::TextField("itemID", item_id), core::ErrorField(account.error())});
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
  // $pull takes out each occurrence of the item. An item that is not in the cart is no error: the
  // account still matches, and only "updatedAt" changes.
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
        {core::TextField("userID", user_id), core::TextField("itemID", item_id), core::ErrorField(account.error())});
    return Failure(
        fmt::format("failed to remove item <{}> account with <{}> on <RemoveItemFromCart> of <{}>",
                    item_id, user_id, kComponent),
        account.error());
  }
  return account;
}

std::string NewObjectID() {
  // The null context makes libbson use its default one. The id is generated locally, without
  // asking the database, which lets an act be named before it is written.
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  return detail::ObjectIDHex(oid);
}

// Optimistic locking on the wallet: the caller reads an account, computes the new values and
// passes the wallet it started from as `from`. The filter requires that wallet to be still stored,
// and matching and writing are one atomic step on the document, so of two writers that started
// from the same wallet and both change it, only the first succeeds. The loser gets ErrConflict and
// has to read the account again before computing a new write.
core::Result<models::Account> MongoAccountRepository::WriteIfUnchanged(
    const core::Context& ctx, std::string_view operation, std::string_view user_id,
    std::string_view account_id, const models::Wallet& from, Document extra_filter,
    const Document& update, std::string_view payment_id) {
  const std::string message = fmt::format("failed to change wallet of account <{}> on <{}> of <{}>",
                                          user_id, operation, kComponent);
  const std::string log_message =
      fmt::format("failed to change wallet on <{}> of <AccountRepository>", operation);
  ShapeFilter filter = LiveFilter(user_id);
  // A given account id ties the write to the very account the caller read. Without it, an account
  // re-created for the same user with an equal wallet would match as well. An empty id leaves this
  // condition out.
  if (!account_id.empty() && !filter.AlsoObjectID(fields::Account::ID, account_id)) {
    auto cause = core::Error::Plain(fmt::format("<{}> is not an account id", account_id));
    logger_->Error(log_message, {core::ErrorField(cause), core::TextField("userID", user_id)});
    return core::Fail(core::Error::New(message, cause, core::ErrInvalidArgs));
  }
  // Every wallet field is matched on its own path, so the match does not depend on the
  // order in which the stored wallet's keys happen to be written.
  const auto path = [](const char* key) {
    return std::string(fields::Account::Wallet) + "." + key;
  };
  // Each field here is part of the comparison, so a change to any one of them makes the write
  // miss. A field added to the wallet has to be added here too, or a concurrent change to it would
  // go unnoticed. `extra_filter` adds the caller's own condition, such as the cart in Checkout.
  filter.Also(path(fields::Wallet::Cash), from.Cash)
      .Also(path(fields::Wallet::Currency), from.Currency)
      .Also(path(fields::Wallet::Spent), from.Spent)
      .Also(path(fields::Wallet::PurchasesAmount), from.PurchasesAmount)
      .Also(path(fields::Wallet::Money), from.Money)
      .Also(path(fields::Wallet::LastPaymentID), from.LastPaymentID)
      .AlsoAll(extra_filter);

  auto account = FindOneAndUpdate<models::Account>(ctx, OldestLive(mongo_, filter), update);
  if (account) return account;

  core::Error cause = account.error();
  if (cause.Is(ErrNoDocuments)) {
    // Nothing matched: tell a missing account from one that moved on, by looking again.
    // Whatever the second look finds, nothing was written.
    auto current = Find<models::Account>(ctx, OldestLive(mongo_, LiveFilter(user_id)));
    // The second look uses the plain live filter, without wallet, account id or extra conditions,
    // so finding something means that an account exists and one of the conditions failed.
    if (current && !current->empty()) {
      const auto& credited = current->front().CreditedPayments;
      // Tells a repeated credit from a real race. If payment "p1" was credited and Credit runs
      // again for "p1", the write finds no match, the second look sees "p1" in the list, and the
      // cause becomes ErrPaymentAlreadyCredited. If "p1" is absent, the wallet or the account must
      // have moved on, and trying again from a fresh read makes sense. Calls without a payment id
      // take the second way.
      const bool already = !payment_id.empty() && std::find(credited.begin(), credited.end(),
                                                            payment_id) != credited.end();
      cause = already
                  ? core::Error::Tagged(ErrPaymentAlreadyCredited,
                                        fmt::format("payment <{}> already credited", payment_id))
                  : core::Error::Tagged(ErrChangedConcurrently);
      logger_->Warn(
          already
              ? fmt::format("payment already credited on <{}> of <AccountRepository>", operation)
              : fmt::format("account changed concurrently on <{}> of "
                            "<AccountRepository>",
                            operation),
          {core::ErrorField(cause), core::TextField("userID", user_id), core::TextField("paymentID", payment_id)});
      // Both causes share the kind ErrConflict; a caller that has to tell them apart must look at
      // the tagged cause.
      return core::Fail(core::Error::New(message, cause, core::ErrConflict));
    }
    // If the second look itself failed, its error is the one worth reporting. If it succeeded but
    // found nobody, the cause remains ErrNoDocuments.
    if (!current) cause = current.error();
  }
  logger_->Error(log_message, {core::ErrorField(cause), core::TextField("userID", user_id)});
  return Failure(message, cause);
}

namespace {

// Leases live beside the outbox, one key per entry, so a claim is a plain conditional set
// (no positional update into the array, which not every server of the wire protocol runs).
std::string LeasePath(std::string_view entry_id) {
  // The entry id becomes a key within a dotted path, so it must not be empty or contain a dot; a
  // dot would address a nested field instead. The hex ids from NewObjectID meet this.
  return fmt::format("{}.{}", detail::kOutboxLeases, entry_id);
}

// An act always names its entry before the write; one written without an id gets one here, so
// its lease has a key of its own.
OutboxEntry Named(OutboxEntry entry) {
  // Works on a copy, so the caller's entry keeps its empty id. A caller that wants to claim,
  // remove or look up the entry later should set the id itself.
  if (entry.ID.empty()) entry.ID = NewObjectID();
  return entry;
}

Document EntryDocument(const OutboxEntry& entry) {
  Document doc;
  // Places the encoded entry in a Document, the form in which Append can nest it under $push.
  detail::BsonOf(doc) = detail::EncodeOutboxEntry(entry);
  return doc;
}

}  // namespace

core::Result<models::Account> MongoAccountRepository::Checkout(const core::Context& ctx,
                                                               std::string_view user_id,
                                                               const CheckoutWrite& write) {
  // The cart matched whole: an item added or removed after pricing, or a checkout that
  // already emptied it, leaves this write without a match.
  const OutboxEntry entry = Named(write.Entry);
  Document filter;
  // Equality with an array compares the elements and their order, so the same items in a different
  // order do not match either.
  filter.Append(fields::Account::Cart, write.Cart);
  // The new wallet, the emptied cart and the lease are set in the same update that pushes the
  // entry below. That is what ties the money to its record: there is no moment at which the wallet
  // is charged but nothing is owed.
  Document set;
  set.Append(fields::Account::Wallet, Encode(write.To))
      .Append(fields::Account::Cart, std::vector<std::string>{})
      .Append(fields::Account::UpdatedAt, models::Now())
      .Append(LeasePath(entry.ID), entry.LeaseUntil);
  Document push;
  push.Append(detail::kOutbox, EntryDocument(entry));
  Document update;
  update.Append("$set", set).Append("$push", push);
  // No payment id is passed, so a missed match on an existing account is reported as a concurrent
  // change.
  return WriteIfUnchanged(ctx, "Checkout", user_id, write.AccountID, write.From, std::move(filter),
                          update, {});
}

core::Result<models::Account> MongoAccountRepository::Credit(const core::Context& ctx,
                                                             std::string_view user_id,
                                                             const CreditWrite& write) {
  // Refused before any write, because the payment id is the key that guards against crediting
  // twice; WriteIfUnchanged would also take an empty one to mean that there is no payment to look
  // for.
  if (write.PaymentID.empty()) {
    auto cause = core::Error::Plain("a credit needs a payment id");
    logger_->Error("failed to change wallet on <Credit> of <AccountRepository>",
                   {core::ErrorField(cause), core::TextField("userID", user_id)});
    return core::Fail(
        core::Error::New(fmt::format("failed to change wallet of account <{}> on <Credit> of <{}>",
                                     user_id, kComponent),
                         cause, core::ErrInvalidArgs));
  }
  const OutboxEntry entry = Named(write.Entry);
  Document not_credited;
  // Against an array, $ne matches only when no element equals the value, so this reads "not
  // credited yet". An account without the field matches as well.
  not_credited.Append("$ne", write.PaymentID);
  Document filter;
  filter.Append(fields::Account::CreditedPayments, not_credited);
  Document set;
  set.Append(fields::Account::Wallet, Encode(write.To))
      .Append(fields::Account::UpdatedAt, models::Now())
      .Append(LeasePath(entry.ID), entry.LeaseUntil);
  Document push;
  // The id joins the list in the same write whose filter demanded its absence. Two deliveries of
  // one payment can therefore not both pass, even if both read the account before either wrote.
  push.Append(fields::Account::CreditedPayments, write.PaymentID)
      .Append(detail::kOutbox, EntryDocument(entry));
  Document update;
  update.Append("$set", set).Append("$push", push);
  return WriteIfUnchanged(ctx, "Credit", user_id, write.AccountID, write.From, std::move(filter),
                          update, write.PaymentID);
}

core::Result<models::Account> MongoAccountRepository::ChangeCurrency(const core::Context& ctx,
                                                                     std::string_view user_id,
                                                                     const CurrencyChange& change) {
  // Sets two fields by their own paths, where Checkout and Credit replace the wallet whole. The
  // filter still compares the full starting wallet, so an amount converted from an outdated
  // balance is not written.
  const auto path = [](const char* key) {
    return std::string(fields::Account::Wallet) + "." + key;
  };
  Document set;
  set.Append(path(fields::Wallet::Cash), change.Cash)
      .Append(path(fields::Wallet::Currency), change.Currency)
      .Append(fields::Account::UpdatedAt, models::Now());
  Document update;
  update.Append("$set", set);
  return WriteIfUnchanged(ctx, "ChangeCurrency", user_id, change.AccountID, change.From, Document{},
                          update, {});
}

// Answers from one read whether the account still holds the given act, so the account and the
// answer belong to the same moment. An act counts as held both while it waits in the outbox and
// while it is parked.
core::Result<ActLookup> MongoAccountRepository::FindWithAct(const core::Context& ctx,
                                                           std::string_view user_id,
                                                           std::string_view entry_id) {
  constexpr const char* kMessage = "failed to find account on <FindWithAct> of <AccountRepository>";
  std::optional<ActLookup> found;
  auto status = FindEach<Document>(
      ctx, OldestLive(mongo_, LiveFilter(user_id)),
      [&found, entry_id](Document doc) -> core::Status {
        ActLookup lookup;
        auto decoded = Decode(doc, lookup.Account);
        // Unlike in DueOutboxEntries, a document that cannot be read is an error here, as there is
        // no other account to go on with.
        if (!decoded) return decoded;
        std::vector<OutboxEntry> owed;
        std::vector<ParkedOutboxEntry> parked;
        if (auto outbox = detail::DecodeOutbox(detail::BsonOf(doc).get(), owed); !outbox) {
          return outbox;
        }
        if (auto held = detail::DecodeParked(detail::BsonOf(doc).get(), parked); !held) return held;
        lookup.HoldsEntry =
            std::any_of(owed.begin(), owed.end(),
                        [entry_id](const OutboxEntry& e) { return e.ID == entry_id; }) ||
            std::any_of(parked.begin(), parked.end(),
                        [entry_id](const ParkedOutboxEntry& p) { return p.Entry.ID == entry_id; });
        found = std::move(lookup);
        return {};
      });
  // A walk over no documents is a success for FindEach, so the missing account has to be turned
  // into an error here. Past this check `found` holds a value, which the dereference at the end
  // relies on.
  if (status && !found) status = core::Fail(detail::NoDocuments());
  if (!status) {
    logger_->Error(kMessage, {core::TextField("userID", user_id), core::TextField("entryID", entry_id),
                              core::ErrorField(status.error())});
    return Failure(fmt::format("failed to find account with <{}> on <FindWithAct> of <{}>",
                               user_id, kComponent),
                   status.error());
  }
  return std::move(*found);
}

core::Result<std::optional<PaymentOwed>> MongoAccountRepository::FindOwingPayment(
    const core::Context& ctx, std::string_view payment_id) {
  constexpr const char* kMessage =
      "failed to find account owing payment on <FindOwingPayment> of <AccountRepository>";
  ShapeFilter filter(kOwingPayment);
  // There is no condition on isDeleted: a soft-deleted account can still owe the record, and the
  // caller learns of the deletion from the `Deleted` flag.
  filter.Eq(detail::kOutboxPaymentIDPath, payment_id);
  FindOptions options;
  options.Limit = 1;
  // Only these two fields are fetched, plus the id, which MongoDB includes unless told otherwise.
  // The other fields of the decoded account say nothing about the stored one and must not be used.
  options.Projection.Append(fields::Account::UserID, std::int32_t{1})
      .Append(fields::Account::IsDeleted, std::int32_t{1});
  std::optional<PaymentOwed> found;
  auto status = FindEach<models::Account>(ctx, RequestSettings{mongo_, options, filter.Build()},
                                          [&found](models::Account account) -> core::Status {
                                            found = PaymentOwed{.AccountID = account.ID,
                                                                .UserID = account.UserID,
                                                                .Deleted = account.Deleted};
                                            return {};
                                          });
  if (!status) {
    logger_->Error(kMessage, {core::TextField("paymentID", payment_id), core::ErrorField(status.error())});
    return core::Fail(core::Error::New(kMessage, status.error(), core::ErrInternalError));
  }
  // Empty when no account owes the payment, which is a regular answer and not a failure.
  return found;
}

namespace {

// The id of a stored account, for a log line about a document that cannot be read whole.
std::string IDOf(const Document& doc) {
  bson_iter_t it;
  // Checks the type before reading, since this runs on documents already known to be malformed.
  if (bson_iter_init_find(&it, detail::BsonOf(doc).get(), fields::Account::ID) &&
      BSON_ITER_HOLDS_OID(&it)) {
    return detail::ObjectIDHex(*bson_iter_oid(&it));
  }
  return "<no object id>";
}

}  // namespace

// Collects entries whose lease has run out, with the longest due first. It takes nothing: another
// worker can see the same entry, so each one has to be won through ClaimOutboxEntry before it is
// acted on. `undecodable` may be null; otherwise it receives the ids of the accounts skipped.
core::Result<std::vector<OutboxEntry>> MongoAccountRepository::DueOutboxEntries(
    const core::Context& ctx, models::Timestamp now, std::int64_t limit,
    std::vector<std::string>* undecodable) {
  constexpr const char* kMessage =
      "failed to find outbox entries on <DueOutboxEntries> of <AccountRepository>";
  // Accounts come in the order their earliest entry fell due (the index serves the order);
  // an account whose entries are all held by someone still matches by that stored time, so
  // a few more accounts than entries asked for are looked at.
  constexpr std::int64_t kAccountsPerEntry = 4;
  // Soft-deleted accounts included: their money moved all the same.
  Document before;
  before.Append("$lt", now);
  ShapeFilter filter(kDueOutbox);
  filter.Range(detail::kOutboxLeaseUntilPath, before);
  FindOptions options;
  // Asking for 10 entries looks at up to 40 accounts. The comparison with the maximum divided by 4
  // keeps the product from overflowing; a limit that is zero, negative or too large is passed on
  // as it is.
  options.Limit = limit > 0 && limit < std::numeric_limits<std::int64_t>::max() / kAccountsPerEntry
                      ? limit * kAccountsPerEntry
                      : limit;
  options.Sort = SortOf(kDueOutbox);
  // The leases and attempts are kept outside the outbox array, under keys of their own, so they
  // have to be fetched along with it.
  options.Projection.Append(fields::Account::UserID, std::int32_t{1})
      .Append(detail::kOutbox, std::int32_t{1})
      .Append(detail::kOutboxLeases, std::int32_t{1})
      .Append(detail::kOutboxAttempts, std::int32_t{1});
  std::vector<OutboxEntry> due;
  auto status = FindEach<Document>(
      ctx, RequestSettings{mongo_, options, filter.Build()},
      [this, &due, now, undecodable](Document doc) -> core::Status {
        std::vector<OutboxEntry> entries;
        auto decoded = detail::DecodeOutbox(detail::BsonOf(doc).get(), entries);
        if (!decoded) {
          // One account the service cannot read must not hold up every other act.
          const std::string id = IDOf(doc);
          logger_->Error("skipped an account it cannot read on <DueOutboxEntries> of "
                         "<AccountRepository>",
                         {core::TextField("accountID", id), core::ErrorField(decoded.error())});
          // Without an object id in the document, the placeholder text from IDOf is what gets
          // added.
          if (undecodable != nullptr) undecodable->push_back(id);
          // Success is returned on purpose: it lets the walk go on with the next account.
          return {};
        }
        for (auto& entry : entries) {
          // The query matched the account, not the single entry, so each entry is tested again.
          // One account may hold one entry that is due and another that is still leased, and only
          // the first is taken.
          if (entry.LeaseUntil < now) due.push_back(std::move(entry));
        }
        return {};
      });
  if (!status) {
    logger_->Error(kMessage, {core::ErrorField(status.error())});
    return core::Fail(core::Error::New(kMessage, status.error(), core::ErrInternalError));
  }
  // The accounts arrive ordered by their earliest entry, which does not order the entries across
  // accounts. With A owing entries due at 1 and 9 and B one due at 5, the list is 1, 9, 5 until it
  // is sorted to 1, 5, 9.
  std::stable_sort(due.begin(), due.end(), [](const OutboxEntry& a, const OutboxEntry& b) {
    return a.LeaseUntil < b.LeaseUntil;
  });
  // Cut only after sorting, so the longest due entries stay: a limit of 2 keeps 1 and 5 in the
  // example above. A negative limit skips the cut.
  if (limit >= 0 && due.size() > static_cast<std::size_t>(limit)) {
    due.resize(static_cast<std::size_t>(limit));
  }
  return due;
}

// Takes an entry for one worker until `until`. The test of the old lease and the setting of the
// new one are a single update, so when two workers try at once, the second finds a lease that has
// not expired and gets false, provided `until` is not earlier than its `now`.
core::Result<bool> MongoAccountRepository::ClaimOutboxEntry(const core::Context& ctx,
                                                            std::string_view account_id,
                                                            std::string_view entry_id,
                                                            models::Timestamp now,
                                                            models::Timestamp until) {
  constexpr const char* kMessage =
      "failed to claim outbox entry on <ClaimOutboxEntry> of <AccountRepository>";
  auto filter = ByID(account_id);
  if (!filter) {
    return core::Fail(fmt::format("{}: <{}> is not an account id", kMessage, account_id),
                      core::ErrInvalidArgs);
  }
  Document expired;
  // Strictly before `now`, the same boundary DueOutboxEntries uses: a lease ending at 1000 can be
  // taken at 1001 but not at 1000. A missing lease key does not match either, so an entry has to
  // be written together with its lease.
  expired.Append("$lt", now);
  filter->Also(std::string(detail::kOutbox) + "." + detail::kOutboxID, entry_id)
      .Also(LeasePath(entry_id), expired);
  Document set;
  set.Append(LeasePath(entry_id), until);
  Document update;
  update.Append("$set", set);
  auto claimed = FindOneAndUpdate<Document>(
      ctx, RequestSettings{mongo_, std::nullopt, filter->Build()}, update);
  if (claimed) return true;
  // No match is a regular outcome: somebody else holds the entry, or it is already gone. The
  // caller must then leave the act alone.
  if (claimed.error().Is(ErrNoDocuments)) return false;
  logger_->Error(kMessage, {core::TextField("accountID", account_id), core::TextField("entryID", entry_id),
                            core::ErrorField(claimed.error())});
  return core::Fail(core::Error::New(kMessage, claimed.error(), core::ErrInternalError));
}

// Ends an entry whose act is done. The filter names only the account, with no check of the lease,
// so the caller should hold the entry or know that its act is complete.
core::Status MongoAccountRepository::RemoveOutboxEntry(const core::Context& ctx,
                                                       std::string_view account_id,
                                                       std::string_view entry_id) {
  constexpr const char* kMessage =
      "failed to remove outbox entry on <RemoveOutboxEntry> of <AccountRepository>";
  auto filter = ByID(account_id);
  if (!filter) {
    return core::Fail(fmt::format("{}: <{}> is not an account id", kMessage, account_id),
                      core::ErrInvalidArgs);
  }
  Document which;
  // Given a document, $pull removes the array elements whose fields match it, so the id alone is
  // enough to name the entry.
  which.Append(detail::kOutboxID, entry_id);
  Document pull;
  pull.Append(detail::kOutbox, which);
  Document unset;
  unset.Append(LeasePath(entry_id), "");
  Document update;
  update.Append("$pull", pull).Append("$unset", unset);
  auto removed = FindOneAndUpdate<Document>(
      ctx, RequestSettings{mongo_, std::nullopt, filter->Build()}, update);
  // Removing an entry twice, or from an account that no longer exists, counts as success, so a
  // caller unsure whether its first try arrived can repeat it.
  if (removed || removed.error().Is(ErrNoDocuments)) return {};
  logger_->Error(kMessage, {core::TextField("accountID", account_id), core::TextField("entryID", entry_id),
                            core::ErrorField(removed.error())});
  return core::Fail(core::Error::New(kMessage, removed.error(), core::ErrInternalError));
}

namespace {

// Built like LeasePath, so the same rule for entry ids holds: not empty and without a dot.
std::string AttemptsPath(std::string_view entry_id) {
  return fmt::format("{}.{}", detail::kOutboxAttempts, entry_id);
}

}  // namespace

// For a holder whose act failed and should be tried later: the lease is moved to `retry_at` and
// the failure is counted. `held_until` must be the end of the lease that the caller obtained, as
// it is what proves the entry is still its own.
core::Status MongoAccountRepository::GiveBackOutboxEntry(const core::Context& ctx,
                                                         std::string_view account_id,
                                                         std::string_view entry_id,
                                                         models::Timestamp held_until,
                                                         models::Timestamp retry_at) {
  constexpr const char* kMessage =
      "failed to give back outbox entry on <GiveBackOutboxEntry> of <AccountRepository>";
  auto filter = ByID(account_id);
  if (!filter) {
    return core::Fail(fmt::format("{}: <{}> is not an account id", kMessage, account_id),
                      core::ErrInvalidArgs);
  }
  // Only while this holder's lease stands: its end is before the time given.
  Document held;
  // BSON dates hold whole milliseconds, so "less than one more" means "up to and including". With
  // held_until at 5000, a lease ending at 5000 matches, while one that a later claim moved to 9000
  // does not, and the new holder is left undisturbed.
  held.Append("$lt", held_until + std::chrono::milliseconds(1));
  filter->Also(std::string(detail::kOutbox) + "." + detail::kOutboxID, entry_id)
      .Also(LeasePath(entry_id), held);
  Document set;
  // Waiting for a retry and being held look the same in the store: either way the entry cannot be
  // claimed until the clock has passed the lease's end.
  set.Append(LeasePath(entry_id), retry_at);
  Document inc;
  // $inc creates a missing key, so the first failure stores 1 without any preparation.
  inc.Append(AttemptsPath(entry_id), std::int64_t{1});
  Document update;
  update.Append("$set", set).Append("$inc", inc);
  auto given = FindOneAndUpdate<Document>(
      ctx, RequestSettings{mongo_, std::nullopt, filter->Build()}, update);
  // No match means that the entry is gone or has passed to another holder. There is nothing left
  // to give back, so this is a success.
  if (given || given.error().Is(ErrNoDocuments)) return {};
  logger_->Error(kMessage, {core::TextField("accountID", account_id), core::TextField("entryID", entry_id),
                            core::ErrorField(given.error())});
  return core::Fail(core::Error::New(kMessage, given.error(), core::ErrInternalError));
}

// Moves an entry out of the relay's reach, for instance after too many attempts, and keeps it with
// its reason until UnparkOutboxEntry is called. True means that this call parked it; false means
// that the lease had passed on or the entry was no longer there.
core::Result<bool> MongoAccountRepository::ParkOutboxEntry(const core::Context& ctx,
                                                           const OutboxEntry& entry,
                                                           models::Timestamp held_until,
                                                           std::string_view reason) {
  constexpr const char* kMessage =
      "failed to park outbox entry on <ParkOutboxEntry> of <AccountRepository>";
  auto filter = ByID(entry.AccountID);
  if (!filter) {
    return core::Fail(fmt::format("{}: <{}> is not an account id", kMessage, entry.AccountID),
                      core::ErrInvalidArgs);
  }
  Document held;
  // The same inclusive test as in GiveBackOutboxEntry, so a worker that overran its lease cannot
  // park an act somebody else has taken over.
  held.Append("$lt", held_until + std::chrono::milliseconds(1));
  filter->Also(std::string(detail::kOutbox) + "." + detail::kOutboxID, entry.ID)
      .Also(LeasePath(entry.ID), held);
  Document which;
  which.Append(detail::kOutboxID, entry.ID);
  Document pull;
  pull.Append(detail::kOutbox, which);
  Document parked;
  // The entry is stored whole inside the parked record, because it leaves the outbox in this same
  // update and UnparkOutboxEntry rebuilds it from here.
  detail::BsonOf(parked) = detail::EncodeParkedEntry(
      ParkedOutboxEntry{.Entry = entry, .Reason = std::string(reason), .ParkedAt = models::Now()});
  Document push;
  push.Append(detail::kOutboxParked, parked);
  Document unset;
  // The keys beside the outbox are dropped along with the entry. Leaving the attempts behind would
  // make an entry that is put back later continue from its old count.
  unset.Append(LeasePath(entry.ID), "").Append(AttemptsPath(entry.ID), "");
  Document update;
  update.Append("$pull", pull).Append("$push", push).Append("$unset", unset);
  auto done = FindOneAndUpdate<Document>(
      ctx, RequestSettings{mongo_, std::nullopt, filter->Build()}, update);
  if (done) return true;
  if (done.error().Is(ErrNoDocuments)) return false;
  logger_->Error(kMessage, {core::TextField("accountID", entry.AccountID), core::TextField("entryID", entry.ID),
                            core::ErrorField(done.error())});
  return core::Fail(core::Error::New(kMessage, done.error(), core::ErrInternalError));
}

core::Result<std::vector<ParkedOutboxEntry>> MongoAccountRepository::ParkedOutboxEntries(
    const core::Context& ctx, std::int64_t limit) {
  constexpr const char* kMessage =
      "failed to find parked entries on <ParkedOutboxEntries> of <AccountRepository>";
  Document parked;
  // A time after the epoch is what a parked entry carries, so this bound leaves out the accounts
  // that have none.
  parked.Append("$gt", models::Timestamp{});
  ShapeFilter filter(kParkedOutbox);
  filter.Range(detail::kOutboxParkedAtPath, parked);
  FindOptions options;
  // The limit counts accounts, not entries: an account with three parked entries contributes all
  // three to the list.
  options.Limit = limit;
  options.Sort = SortOf(kParkedOutbox);
  options.Projection.Append(fields::Account::UserID, std::int32_t{1})
      .Append(detail::kOutboxParked, std::int32_t{1});
  std::vector<ParkedOutboxEntry> found;
  auto status = FindEach<Document>(ctx, RequestSettings{mongo_, options, filter.Build()},
                                   [this, &found](Document doc) -> core::Status {
                                     auto decoded =
                                         detail::DecodeParked(detail::BsonOf(doc).get(), found);
                                     if (!decoded) {
                                       logger_->Error(
                                           "skipped an account it cannot read on "
                                           "<ParkedOutboxEntries> of <AccountRepository>",
                                           {core::TextField("accountID", IDOf(doc)),
                                            core::ErrorField(decoded.error())});
                                     }
                                     // An account that cannot be read is logged and passed over,
                                     // so the rest of the list still reaches the operator.
                                     return {};
                                   });
  if (!status) {
    logger_->Error(kMessage, {core::ErrorField(status.error())});
    return core::Fail(core::Error::New(kMessage, status.error(), core::ErrInternalError));
  }
  return found;
}

// Works in two steps: it reads the parked entry, because the update has to push its full content,
// and then moves it under a condition. False covers an id that is no object id, an entry that is
// not parked, and one that somebody else moved between the two steps.
core::Result<bool> MongoAccountRepository::UnparkOutboxEntry(const core::Context& ctx,
                                                             std::string_view account_id,
                                                             std::string_view entry_id,
                                                             models::Timestamp now) {
  constexpr const char* kMessage =
      "failed to put back parked entry on <UnparkOutboxEntry> of <AccountRepository>";
  auto filter = ByID(account_id);
  if (!filter) return false;
  FindOptions options;
  options.Limit = 1;
  options.Projection.Append(fields::Account::UserID, std::int32_t{1})
      .Append(detail::kOutboxParked, std::int32_t{1});
  std::vector<ParkedOutboxEntry> parked;
  auto status = FindEach<Document>(ctx, RequestSettings{mongo_, options, filter->Build()},
                                   [&parked](Document doc) -> core::Status {
                                     return detail::DecodeParked(detail::BsonOf(doc).get(), parked);
                                   });
  if (!status) {
    logger_->Error(kMessage, {core::TextField("accountID", account_id), core::ErrorField(status.error())});
    return core::Fail(core::Error::New(kMessage, status.error(), core::ErrInternalError));
  }
  auto it = std::find_if(parked.begin(), parked.end(), [entry_id](const ParkedOutboxEntry& p) {
    return p.Entry.ID == entry_id;
  });
  if (it == parked.end()) return false;
  OutboxEntry entry = it->Entry;
  // The entry comes back as due: with the lease ending at `now`, it can be claimed as soon as the
  // clock has passed that moment, and its attempts start again from zero.
  entry.LeaseUntil = now;
  entry.Attempts = 0;
  // Taken from the parked list and put in the outbox in one write, only while still parked,
  // so two operators asking at once put it back once.
  auto again = ByID(account_id);
  // The same id passed ByID at the start, so `again` holds a value here.
  again->Also(std::string(detail::kOutboxParked) + "." + detail::kOutboxID, entry_id);
  Document which;
  which.Append(detail::kOutboxID, entry_id);
  Document pull;
  pull.Append(detail::kOutboxParked, which);
  Document push;
  push.Append(detail::kOutbox, EntryDocument(entry));
  Document set;
  // ParkOutboxEntry removed this key, and ClaimOutboxEntry does not match an entry without it, so
  // it must be written back together with the entry.
  set.Append(LeasePath(entry_id), now);
  Document update;
  update.Append("$pull", pull).Append("$push", push).Append("$set", set);
  auto done = FindOneAndUpdate<Document>(
      ctx, RequestSettings{mongo_, std::nullopt, again->Build()}, update);
  if (done) return true;
  if (done.error().Is(ErrNoDocuments)) return false;
  logger_->Error(kMessage, {core::TextField("accountID", account_id), core::TextField("entryID", entry_id),
                            core::ErrorField(done.error())});
  return core::Fail(core::Error::New(kMessage, done.error(), core::ErrInternalError));
}

// Gives the number of waiting entries and the creation time of the oldest one. `Oldest` stays
// empty when there are none. Parked entries are not counted.
core::Result<OutboxBacklog> MongoAccountRepository::CountOutbox(const core::Context& ctx) {
  constexpr const char* kMessage = "failed to count outbox on <CountOutbox> of <AccountRepository>";
  // Enough accounts for a gauge: past this the backlog is plainly large.
  constexpr std::int64_t kAccountsLooked = 1000;
  // Every lease is a time after the epoch; accounts without entries have none.
  Document leased;
  leased.Append("$gt", models::Timestamp{});
  ShapeFilter filter(kOutboxBacklog);
  filter.Range(detail::kOutboxLeaseUntilPath, leased);
  FindOptions options;
  // The cap is on accounts, so the count can exceed 1000: with two entries in each of 1000
  // accounts it reads 2000. Once the cap is reached, the result is a lower bound, and an older
  // entry may lie outside it.
  options.Limit = kAccountsLooked;
  options.Projection.Append(detail::kOutbox, std::int32_t{1});
  OutboxBacklog backlog;
  auto status = FindEach<Document>(ctx, RequestSettings{mongo_, options, filter.Build()},
                                   [&backlog](Document doc) -> core::Status {
                                     std::vector<OutboxEntry> entries;
                                     auto decoded =
                                         detail::DecodeOutbox(detail::BsonOf(doc).get(), entries);
                                     // An unreadable outbox is returned as an error here, where
                                     // DueOutboxEntries would skip the account.
                                     if (!decoded) return decoded;
                                     for (const auto& entry : entries) {
                                       ++backlog.Entries;
                                       if (!backlog.Oldest || entry.CreatedAt < *backlog.Oldest)
                                         backlog.Oldest = entry.CreatedAt;
                                     }
                                     return {};
                                   });
  if (!status) {
    logger_->Error(kMessage, {core::ErrorField(status.error())});
    return core::Fail(core::Error::New(kMessage, status.error(), core::ErrInternalError));
  }
  return backlog;
}

// Trims the list of credited payments, which Credit extends with each payment. Once an id is gone,
// Credit's filter no longer refuses that payment, so an id may be passed here only when something
// else prevents a second credit.
core::Status MongoAccountRepository::ForgetCreditedPayments(
    const core::Context& ctx, std::string_view account_id,
    const std::vector<std::string>& payment_ids) {
  constexpr const char* kMessage =
      "failed to forget credited payments on <ForgetCreditedPayments> of <AccountRepository>";
  // Nothing to forget means no write, and the account id is not checked either.
  if (payment_ids.empty()) return {};
  auto filter = ByID(account_id);
  if (!filter) {
    return core::Fail(fmt::format("{}: <{}> is not an account id", kMessage, account_id),
                      core::ErrInvalidArgs);
  }
  Document pull;
  // $pullAll takes a list of plain values and removes each one wherever it occurs; ids that are
  // not in the list are ignored, so the call can be repeated.
  pull.Append(fields::Account::CreditedPayments, payment_ids);
  Document update;
  update.Append("$pullAll", pull);
  auto forgotten = FindOneAndUpdate<Document>(
      ctx, RequestSettings{mongo_, std::nullopt, filter->Build()}, update);
  // An account that no longer exists has no list to trim, which counts as success.
  if (forgotten || forgotten.error().Is(ErrNoDocuments)) return {};
  logger_->Error(kMessage, {core::TextField("accountID", account_id), core::ErrorField(forgotten.error())});
  return core::Fail(core::Error::New(kMessage, forgotten.error(), core::ErrInternalError));
}

core::Result<models::Account> MongoAccountRepository::SetStatus(
    const core::Context& ctx, std::string_view user_id, const models::AccountStatus& status) {
  // The lambda refers to `status` by reference, which holds because the update is built before
  // this call returns.
  auto update = SetWithUpdatedAt(
      models::Now(), [&status](Document& set) { set.Append(fields::Account::Status, status); });
  auto account =
      FindOneAndUpdate<models::Account>(ctx, OldestLive(mongo_, LiveFilter(user_id)), update);
  if (!account) {
    logger_->Error(
        "failed to set status on <SetStatus> of <AccountRepository>",
        {core::ErrorField(account.error()), core::TextField("userID", user_id), core::TextField("status", status)});
    return Failure(fmt::format("failed to set status <{}> to account <{}> on <SetStatus> of <{}>",
                               status, user_id, kComponent),
                   account.error());
  }
  return account;
}

core::Result<models::Account> MongoAccountRepository::UpdateName(const core::Context& ctx,
                                                                 std::string_view user_id,
                                                                 const models::Name& name) {
  // The name is replaced as a whole, so parts left empty in `name` do not keep their earlier
  // stored values. As in SetStatus there is no check for concurrent changes: the last write wins,
  // and the wallet stays untouched.
  auto update = SetWithUpdatedAt(
      models::Now(), [&name](Document& set) { set.Append(fields::Account::Name, Encode(name)); });
  auto account =
      FindOneAndUpdate<models::Account>(ctx, OldestLive(mongo_, LiveFilter(user_id)), update);
  if (!account) {
    logger_->Error("failed to change name on <UpdateName> of <AccountRepository>",
                   {core::ErrorField(account.error()),
                    core::TextField("userID", user_id),
                    {"name", boost::json::value_from(name)}});
    return Failure(fmt::format("failed to change name of account <{}> on <UpdateName> of <{}>",
                               user_id, kComponent),
                   account.error());
  }
  return account;
}

}  // namespace customer::storage
