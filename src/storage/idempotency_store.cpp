#include "storage/idempotency_store.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "storage/detail/common.h"
#include "storage/detail/driver.h"
#include "storage/errors.h"
#include "storage/query_shapes.h"

namespace customer::storage {

namespace {

using detail::Bson;

// Stored keys of an entry.
constexpr const char* kID = "_id";
constexpr const char* kUserID = "userId";
constexpr const char* kOperation = "operation";
constexpr const char* kKey = "key";
constexpr const char* kBodyHash = "bodyHash";
constexpr const char* kOwner = "owner";
constexpr const char* kState = "state";
constexpr const char* kLeaseUntil = "leaseUntil";
constexpr const char* kCreatedAt = "createdAt";
constexpr const char* kStatus = "status";
constexpr const char* kBody = "body";
constexpr const char* kContentType = "contentType";
constexpr const char* kActID = "actId";

constexpr std::string_view kRunning = "running";
constexpr std::string_view kDone = "done";
// A run that ended without knowing whether its act happened.
constexpr std::string_view kUnknown = "unknown";

// Every read and conditional write addresses one entry by its id (the owner check of a
// completion or release narrows that one document further).
const QueryShape kEntryByID{kIdempotencyKeysCollection, "an entry by its id", {kID}, {}, {}};
const QueryShape* const kIdempotencyQueries[] = {&kEntryByID};

// A claim meets another run's changes at most a few times (an insert against a release, a
// take-over against another take-over); beyond that the key is answered as busy.
constexpr int kClaimAttempts = 4;

// One entry per user, operation and key. Each part is prefixed with its length, so no choice
// of texts makes two different triples share an id.
std::string EntryID(const IdempotencyScope& scope) {
  return fmt::format("{}:{}{}:{}{}", scope.UserID.size(), scope.UserID, scope.Operation.size(),
                     scope.Operation, scope.Key);
}

std::string NewOwner() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  return detail::ObjectIDHex(oid);
}

struct Entry {
  std::string owner;
  std::string body_hash;
  std::string state;
  models::Timestamp lease_until{};
  models::Timestamp created_at{};
  StoredAnswer answer;
  std::string act_id;
};

std::string TextOf(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return {};
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(&it, &length);
  return {text, length};
}

models::Timestamp TimeOf(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_DATE_TIME(&it)) return {};
  return models::FromUnixMillis(bson_iter_date_time(&it)).value_or(models::Timestamp{});
}

int IntOf(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key)) return 0;
  if (BSON_ITER_HOLDS_INT32(&it)) return bson_iter_int32(&it);
  if (BSON_ITER_HOLDS_INT64(&it)) return static_cast<int>(bson_iter_int64(&it));
  return 0;
}

Entry EntryOf(const bson_t* doc) {
  return Entry{
      .owner = TextOf(doc, kOwner),
      .body_hash = TextOf(doc, kBodyHash),
      .state = TextOf(doc, kState),
      .lease_until = TimeOf(doc, kLeaseUntil),
      .created_at = TimeOf(doc, kCreatedAt),
      .answer = StoredAnswer{.Status = IntOf(doc, kStatus),
                             .Body = TextOf(doc, kBody),
                             .ContentType = TextOf(doc, kContentType)},
      .act_id = TextOf(doc, kActID),
  };
}

core::Result<std::optional<Entry>> FindEntry(const core::Context& ctx, const Collection& mongo,
                                             const std::string& id) {
  Bson filter;
  filter.Str(kID, id);
  Bson opts;
  opts.Int64("limit", 1);
  std::optional<Entry> found;
  auto status = detail::FindRaw(ctx, mongo, filter, std::move(opts), [&](const bson_t* doc) {
    found = EntryOf(doc);
    return core::Status{};
  });
  if (!status) return core::Fail(status.error());
  return found;
}

// The entry `id` as long as `owner` still holds it; NoDocuments when another run took it.
Bson OwnedBy(const std::string& id, std::string_view owner) {
  Bson query;
  query.Str(kID, id).Str(kOwner, owner);
  return query;
}

// A claim outcome that carries nothing else.
IdempotencyClaim OutcomeOnly(ClaimOutcome outcome) {
  IdempotencyClaim claim;
  claim.Outcome = outcome;
  return claim;
}

core::Error Failed(const char* operation, const core::Error& cause) {
  return core::Error::New(fmt::format("failed to {} idempotency key", operation), cause,
                          core::ErrInternalError);
}

}  // namespace

std::span<const QueryShape* const> IdempotencyQueries() { return kIdempotencyQueries; }

MongoIdempotencyStore::MongoIdempotencyStore(IdempotencyStoreDeps deps)
    : logger_(std::move(deps.Logger)),
      mongo_(std::move(deps.MongoDB)),
      retention_(deps.Retention),
      lease_(deps.Lease),
      clock_(std::move(deps.Clock)) {
  detail::RequireDeps(logger_, mongo_, "NewIdempotencyStore");
}

std::shared_ptr<IdempotencyStore> NewIdempotencyStore(IdempotencyStoreDeps deps) {
  return std::make_shared<MongoIdempotencyStore>(std::move(deps));
}

models::Timestamp MongoIdempotencyStore::Now() const { return clock_ ? clock_() : models::Now(); }

core::Result<IdempotencyClaim> MongoIdempotencyStore::Claim(const core::Context& ctx,
                                                            const IdempotencyScope& scope,
                                                            std::string_view body_hash,
                                                            std::string_view act_id) {
  const std::string id = EntryID(scope);
  const std::string owner = NewOwner();
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    const auto now = Now();
    // The fields a fresh claim writes, by an insert or over an entry it may replace.
    Bson fresh;
    fresh.Str(kUserID, scope.UserID)
        .Str(kOperation, scope.Operation)
        .Str(kKey, scope.Key)
        .Str(kBodyHash, body_hash)
        .Str(kOwner, owner)
        .Str(kState, kRunning)
        .Time(kLeaseUntil, now + lease_)
        .Time(kCreatedAt, now)
        .Str(kActID, act_id);

    // The insert is the claim: the unique id lets exactly one of several concurrent first
    // requests in; every other one finds the entry below.
    Bson document;
    document.Str(kID, id).Concat(fresh);
    auto inserted = detail::InsertOne(ctx, mongo_, document);
    if (inserted) {
      return IdempotencyClaim{.Outcome = ClaimOutcome::kClaimed,
                              .Owner = owner,
                              .Answer = {},
                              .ActID = std::string(act_id),
                              .Takeable = false};
    }
    if (!inserted.error().Is(ErrDuplicateKey)) return core::Fail(Failed("claim", inserted.error()));

    auto found = FindEntry(ctx, mongo_, id);
    if (!found) return core::Fail(Failed("read", found.error()));
    if (!*found) continue;  // released or swept since the insert; insert again
    const Entry& entry = **found;

    // An expired entry (older than the retention, not yet swept by the TTL index) and a claim
    // whose run died (its lease ran out without an answer) are replaced, each by a
    // conditional write on the owner it was seen with, so of two repeats that find it only
    // one takes it over.
    const bool expired = entry.created_at + retention_ <= now;
    const bool abandoned = entry.state != kDone && entry.lease_until <= now;
    if (!expired && entry.body_hash != body_hash) {
      return OutcomeOnly(ClaimOutcome::kOtherBody);
    }
    if (!expired && entry.state == kDone) {
      IdempotencyClaim answered = OutcomeOnly(ClaimOutcome::kAnswered);
      answered.Answer = entry.answer;
      return answered;
    }
    // A run that named its act is never simply replaced: its act may have committed, and only
    // a look at the act tells whether a new run would do it twice.
    if (!expired && !entry.act_id.empty()) {
      return IdempotencyClaim{.Outcome = ClaimOutcome::kPending,
                              .Owner = entry.owner,
                              .Answer = {},
                              .ActID = entry.act_id,
                              .Takeable = abandoned || entry.state == kUnknown};
    }
    if (!expired && !abandoned)
      return OutcomeOnly(ClaimOutcome::kRunning);

    Bson unset;
    unset.Str(kStatus, "").Str(kBody, "").Str(kContentType, "");
    Bson update;
    update.Doc("$set", fresh).Doc("$unset", unset);
    auto taken = detail::FindAndModify(ctx, mongo_, OwnedBy(id, entry.owner), &update);
    if (taken) {
      if (abandoned && !expired) {
        logger_->Warn("took over an abandoned claim on <Claim> of <IdempotencyStore>",
                      {{"userID", boost::json::string(scope.UserID)},
                       {"operation", boost::json::string(scope.Operation)}});
      }
      return IdempotencyClaim{.Outcome = ClaimOutcome::kClaimed,
                              .Owner = owner,
                              .Answer = {},
                              .ActID = std::string(act_id),
                              .Takeable = false};
    }
    if (!taken.error().Is(ErrNoDocuments)) return core::Fail(Failed("claim", taken.error()));
    // Another repeat took it over first, or its run finished just now; look again.
  }
  return OutcomeOnly(ClaimOutcome::kRunning);
}

core::Result<IdempotencyClaim> MongoIdempotencyStore::TakeOver(const core::Context& ctx,
                                                               const IdempotencyScope& scope,
                                                               std::string_view seen_owner,
                                                               std::string_view act_id) {
  const std::string owner = NewOwner();
  const auto now = Now();
  Bson set;
  set.Str(kOwner, owner)
      .Str(kState, kRunning)
      .Time(kLeaseUntil, now + lease_)
      .Str(kActID, act_id);
  Bson update;
  update.Doc("$set", set);
  // Conditional on the holder it was seen with: of two repeats that both saw the act absent,
  // one takes the key and runs, the other finds it running.
  auto taken = detail::FindAndModify(ctx, mongo_, OwnedBy(EntryID(scope), seen_owner), &update);
  if (taken) {
    logger_->Warn("took over a claim whose act did not happen on <TakeOver> of <IdempotencyStore>",
                  {{"userID", boost::json::string(scope.UserID)},
                   {"operation", boost::json::string(scope.Operation)}});
    return IdempotencyClaim{.Outcome = ClaimOutcome::kClaimed,
                            .Owner = owner,
                            .Answer = {},
                            .ActID = std::string(act_id),
                              .Takeable = false};
  }
  if (taken.error().Is(ErrNoDocuments)) {
    return OutcomeOnly(ClaimOutcome::kRunning);
  }
  return core::Fail(Failed("take over", taken.error()));
}

core::Status MongoIdempotencyStore::MarkUnknown(const core::Context& ctx,
                                                const IdempotencyScope& scope,
                                                std::string_view owner) {
  Bson set;
  set.Str(kState, kUnknown).Time(kLeaseUntil, Now());
  Bson update;
  update.Doc("$set", set);
  auto marked = detail::FindAndModify(ctx, mongo_, OwnedBy(EntryID(scope), owner), &update);
  if (!marked && !marked.error().Is(ErrNoDocuments)) {
    // The claim keeps its lease then: a repeat still looks the act up once it runs out.
    logger_->Error("failed to mark the outcome unknown on <MarkUnknown> of <IdempotencyStore>",
                   {{"userID", boost::json::string(scope.UserID)},
                    {"operation", boost::json::string(scope.Operation)},
                    core::ErrorField(marked.error())});
    return core::Fail(Failed("mark", marked.error()));
  }
  return {};
}

core::Status MongoIdempotencyStore::Complete(const core::Context& ctx,
                                             const IdempotencyScope& scope, std::string_view owner,
                                             const StoredAnswer& answer) {
  Bson set;
  set.Str(kState, kDone)
      .Int32(kStatus, answer.Status)
      .Str(kBody, answer.Body)
      .Str(kContentType, answer.ContentType);
  Bson update;
  update.Doc("$set", set);
  auto done = detail::FindAndModify(ctx, mongo_, OwnedBy(EntryID(scope), owner), &update);
  if (!done) {
    // Without the owner's claim (its lease ran out and a repeat took over), this answer is
    // not the one kept; the repeat's own run answers for the key.
    logger_->Error("failed to keep the answer on <Complete> of <IdempotencyStore>",
                   {{"userID", boost::json::string(scope.UserID)},
                    {"operation", boost::json::string(scope.Operation)},
                    core::ErrorField(done.error())});
    return core::Fail(Failed("complete", done.error()));
  }
  return {};
}

core::Status MongoIdempotencyStore::Release(const core::Context& ctx, const IdempotencyScope& scope,
                                            std::string_view owner) {
  auto removed = detail::FindAndModify(ctx, mongo_, OwnedBy(EntryID(scope), owner), nullptr);
  if (!removed && !removed.error().Is(ErrNoDocuments)) {
    logger_->Error("failed to release the key on <Release> of <IdempotencyStore>",
                   {{"userID", boost::json::string(scope.UserID)},
                    {"operation", boost::json::string(scope.Operation)},
                    core::ErrorField(removed.error())});
    return core::Fail(Failed("release", removed.error()));
  }
  return {};
}

void EnsureIdempotencyIndexes(const core::Context& ctx, const core::LoggerPtr& logger,
                              const Collection& collection, std::chrono::seconds retention) {
  Bson key;
  key.Int32(kCreatedAt, 1);
  Bson index;
  index.Doc("key", key).Str("name", "createdAt_ttl").Int64("expireAfterSeconds", retention.count());
  Bson indexes;
  indexes.Doc("0", index);
  Bson command;
  command.Str("createIndexes", collection.Name()).Array("indexes", indexes);
  detail::AppendMaxTime(command, ctx);
  auto reply = detail::RunCommand(ctx, collection, command);
  if (!reply) {
    logger->Warn(
        "failed to create index on <EnsureIdempotencyIndexes> of <IdempotencyStore>",
        {{"collection", boost::json::string(collection.Name())}, core::ErrorField(reply.error())});
  }
}

}  // namespace customer::storage
