#include "storage/repositories.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <initializer_list>
#include <thread>
#include <utility>

#include "core/refuse.h"
#include "models/fields.h"
#include "storage/detail/common.h"
#include "storage/detail/driver.h"
#include "storage/detail/outbox_codec.h"
#include "storage/query_shapes.h"

namespace customer::storage {

namespace {

namespace fields = models::fields;
using detail::Bson;

// accounts: the live account of a user, oldest first (every single-account operation); one
//           live account per user (only a live account carries the key, so the index is
//           sparse); the managers' list of live accounts and its count.
// histories: one user's records (of one kind or of all), newest first (lists, counts, recent
//            tariffs); one user's records in document order; every purchase in a time window
//            (customer lifetime).
// currency_lists: the live-list filter.
// Which read each index serves is held by a test against the stores' tables of reads.
const IndexSpec kIndexes[] = {
    {kAccountsCollection,
     "userId_1_isDeleted_1_createdAt_1__id_1",
     {{fields::Account::UserID, 1},
      {fields::Account::IsDeleted, 1},
      {fields::Account::CreatedAt, 1},
      {fields::Account::ID, 1}}},
    {kAccountsCollection, "liveUserId_1", {{fields::Account::LiveUserID, 1}}, true},
    {kAccountsCollection, "isDeleted_1", {{fields::Account::IsDeleted, 1}}},
    {kHistoriesCollection,
     "userId_1_key_1_isDeleted_1_createdAt_-1__id_-1",
     {{fields::History::UserID, 1},
      {fields::History::Type, 1},
      {fields::History::IsDeleted, 1},
      {fields::History::CreatedAt, -1},
      {fields::History::ID, -1}}},
    {kHistoriesCollection,
     "userId_1_isDeleted_1_createdAt_-1__id_-1",
     {{fields::History::UserID, 1},
      {fields::History::IsDeleted, 1},
      {fields::History::CreatedAt, -1},
      {fields::History::ID, -1}}},
    {kHistoriesCollection,
     "userId_1_createdAt_1__id_1",
     {{fields::History::UserID, 1}, {fields::History::CreatedAt, 1}, {fields::History::ID, 1}}},
    {kHistoriesCollection,
     "key_1_isDeleted_1_createdAt_1",
     {{fields::History::Type, 1},
      {fields::History::IsDeleted, 1},
      {fields::History::CreatedAt, 1}}},
    // One top-up record per payment: a replay of a payment whose id the account no longer
    // keeps is recognised by it. Only top-up records carry the key.
    {kHistoriesCollection, "paymentId_1", {{detail::kOutboxPaymentID, 1}}, true},
    // The relay's look for entries whose holder's time ran out.
    {kAccountsCollection, "outbox.leaseUntil_1", {{"outbox.leaseUntil", 1}}},
    // A credit's look for another account still owing the record of its payment.
    {kAccountsCollection, "outbox.records.paymentId_1", {{"outbox.records.paymentId", 1}}},
    // The managers' pages of live accounts, in id order.
    {kAccountsCollection, "isDeleted_1__id_1", {{fields::Account::IsDeleted, 1}, {fields::Account::ID, 1}}},
    // The operator's list of parked acts.
    {kAccountsCollection, "outboxParked.parkedAt_1", {{"outboxParked.parkedAt", 1}}},
    {kCurrencyListsCollection,
     "name_1_isDeleted_1",
     {{fields::CurrencyList::Name, 1}, {fields::CurrencyList::IsDeleted, 1}}},
};

}  // namespace

std::span<const IndexSpec> DeclaredIndexes() { return kIndexes; }

void EnsureIndexes(const core::Context& ctx, const core::LoggerPtr& logger, const Database& db) {
  for (const auto& spec : kIndexes) {
    Bson key;
    for (const auto& [field, order] : spec.keys) key.Int32(field, order);
    Bson index;
    index.Doc("key", key).Str("name", spec.name);
    if (spec.unique_sparse) index.Bool("unique", true).Bool("sparse", true);
    Bson indexes;
    indexes.Doc("0", index);
    Bson command;
    command.Str("createIndexes", spec.collection).Array("indexes", indexes);
    detail::AppendMaxTime(command, ctx);
    // Instances starting together build the same indexes at once; a server that builds them
    // under locks of its own may refuse one of them as a deadlock, which a moment later passes.
    constexpr int kAttempts = 4;
    auto reply = detail::RunCommand(ctx, db.GetCollection(spec.collection), command);
    for (int attempt = 1; !reply && attempt < kAttempts && !ctx.Done(); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
      reply = detail::RunCommand(ctx, db.GetCollection(spec.collection), command);
    }
    if (!reply) {
      // Without the unique index a concurrent second creation is no longer refused.
      logger->Log(spec.unique_sparse ? core::Level::kError : core::Level::kWarn,
                  "failed to create index on <EnsureIndexes> of <Repositories>",
                  {{"collection", boost::json::string(spec.collection)},
                   {"index", boost::json::string(spec.name)},
                   core::ErrorField(reply.error())});
    }
  }
}

void ReportDuplicateAccounts(const core::Context& ctx, const core::LoggerPtr& logger,
                             const Database& db) {
  constexpr const char* kMessage =
      "users with more than one live account on <ReportDuplicateAccounts> of <Repositories>";
  // Enough names to act on; the count of users says how far the problem goes.
  constexpr std::int32_t kListed = 100;
  Bson live;
  live.Bool(fields::Account::IsDeleted, false);
  Bson match_live;
  match_live.Doc("$match", live);
  Bson one;
  one.Int32("$sum", 1);
  Bson group_spec;
  group_spec.Str("_id", fmt::format("${}", fields::Account::UserID)).Doc("count", one);
  Bson group;
  group.Doc("$group", group_spec);
  Bson more_than_one;
  more_than_one.Int32("$gt", 1);
  Bson repeated;
  repeated.Doc("count", more_than_one);
  Bson match_repeated;
  match_repeated.Doc("$match", repeated);
  Bson stages;
  stages.Doc("0", match_live).Doc("1", group).Doc("2", match_repeated);
  Bson pipeline;
  pipeline.Array("pipeline", stages);

  boost::json::array listed;
  std::int64_t users = 0;
  auto status = detail::Aggregate(
      ctx, db.GetCollection(kAccountsCollection), pipeline, [&](const bson_t* doc) {
        ++users;
        bson_iter_t it;
        if (listed.size() < static_cast<std::size_t>(kListed) &&
            bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_UTF8(&it)) {
          std::uint32_t length = 0;
          const char* text = bson_iter_utf8(&it, &length);
          listed.emplace_back(boost::json::string(std::string_view(text, length)));
        }
        return core::Status{};
      });
  if (!status) {
    logger->Warn(
        "failed to look for duplicate accounts on <ReportDuplicateAccounts> of <Repositories>",
        {core::ErrorField(status.error())});
    return;
  }
  if (users == 0) return;
  // Nothing is deleted: which account holds the money is for a person to decide. Until then
  // every operation uses the oldest live account of such a user.
  logger->Warn(kMessage, {{"users", users}, {"userIDs", std::move(listed)}});
}

Repositories NewRepositories(const core::Context& ctx, const core::LoggerPtr& logger,
                             const Database& db) {
  if (!logger) core::RefuseToBuild("logger is nil on <NewRepositories>");
  if (!db) core::RefuseToBuild("mongodb is nil on <NewRepositories>");
  EnsureIndexes(ctx, logger, db);
  ReportDuplicateAccounts(ctx, logger, db);
  IdempotencyStoreDeps idempotency;
  idempotency.Logger = logger;
  idempotency.MongoDB = db.GetCollection(kIdempotencyKeysCollection);
  EnsureIdempotencyIndexes(ctx, logger, idempotency.MongoDB, idempotency.Retention);
  return Repositories{
      NewAccountRepository({logger, db.GetCollection(kAccountsCollection)}),
      NewCurrencyRepository({logger, db.GetCollection(kCurrencyListsCollection)}),
      NewHistoryRepository({logger, db.GetCollection(kHistoriesCollection)}),
      NewIdempotencyStore(idempotency),
  };
}

}  // namespace customer::storage
