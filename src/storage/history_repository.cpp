/*
 * Stores history records in a Mongo collection and answers questions about them: pages and counts,
 * lookups by record or payment id, document numbers, recent tariffs and average customer lifetime.
 * The query shapes at the top name the keys a query matches and sorts on; the methods build
 * filters or pipeline matches from them and run these through the find and aggregate helpers.
 * Failed operations are logged here and returned under a general error such as ErrInternalError,
 * with read failures told apart by ReadState where the message depends on it. InsertOnce relies on
 * the unique keys and looks records up only after a duplicate is reported.
 */
#include "storage/history_repository.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cmath>

#include "models/fields.h"
#include "storage/codecs.h"
#include "storage/detail/bson.h"
#include "storage/detail/common.h"
#include "storage/detail/history_codec.h"
#include "storage/detail/outbox_codec.h"
#include "storage/errors.h"
#include "storage/find.h"
#include "storage/mongo.h"
#include "storage/query_shapes.h"

namespace customer::storage {

namespace {

namespace fields = models::fields;
// Caps the number of distinct tariff ids GetRecentTariffs returns, not the number of purchases it
// reads.
constexpr std::int64_t kRecentTariffsLimit = 100;
// 24 * 60 * 60 * 1000; turns the millisecond difference of two dates into days.
constexpr std::int64_t kMillisPerDay = 86400000;

// A field reference inside an aggregation expression: "$key".
std::string Ref(std::string_view key) { return "$" + std::string(key); }

// Newest first; records created in the same millisecond keep one stable order, so no record
// shows on two pages or on none.
const QueryShape kUserRecords{kHistoriesCollection,
                              "a page of one user's live records, and their count",
                              {fields::History::UserID, fields::History::IsDeleted},
                              {{fields::History::CreatedAt, -1}, {fields::History::ID, -1}},
                              {}};
// Kept apart from kUserRecords because the type is one more equality key; the sort is the same, so
// both lists page in the same order.
const QueryShape kUserRecordsOfKind{
    kHistoriesCollection,
    "a page of one user's live records of one kind, and their count",
    {fields::History::UserID, fields::History::Type, fields::History::IsDeleted},
    {{fields::History::CreatedAt, -1}, {fields::History::ID, -1}},
    {}};
const QueryShape kUserPurchases{
    kHistoriesCollection,
    "one user's live purchases (recent tariffs)",
    {fields::History::UserID, fields::History::IsDeleted, fields::History::Type},
    {},
    {}};
const QueryShape kRecordByID{
    kHistoriesCollection, "a record by its id", {fields::History::ID}, {}, {}};
// Every record of a user, deleted ones too, oldest first: a record's document number is its
// place in this order.
const QueryShape kUserDocumentOrder{kHistoriesCollection,
                                    "one user's records in document order",
                                    {fields::History::UserID},
                                    {{fields::History::CreatedAt, 1}, {fields::History::ID, 1}},
                                    {}};
// The last list holds the key matched by a range instead of by equality: CalculateCustomerLTV may
// bound the creation time on one side, on both or not at all.
const QueryShape kPurchasesInWindow{kHistoriesCollection,
                                    "every live purchase in a time window (customer lifetime)",
                                    {fields::History::Type, fields::History::IsDeleted},
                                    {},
                                    {fields::History::CreatedAt}};

// A payment's top-up record (a replay the account's guard no longer remembers), and the
// guard's pruning, which looks up several payments at once.
const QueryShape kTopUpOfPayment{
    kHistoriesCollection, "the top-up record of a payment", {detail::kOutboxPaymentID}, {}, {}};
const QueryShape kTopUpsOfPayments{kHistoriesCollection,
                                   "the top-up records of several payments",
                                   {detail::kOutboxPaymentID},
                                   {},
                                   {}};

// This is what HistoryQueries hands out, so a shape added above stays invisible to its callers
// until it is listed here too.
const QueryShape* const kHistoryQueries[] = {
    &kUserRecords,       &kUserRecordsOfKind, &kUserPurchases,  &kRecordByID,
    &kUserDocumentOrder, &kPurchasesInWindow, &kTopUpOfPayment, &kTopUpsOfPayments};

// Both the filter in GetHistories::BSON and the sort in FindMany take their shape from here, which
// keeps the two in step when a type is or is not given.
const QueryShape& ListShape(const GetHistories& query) {
  return query.Type ? kUserRecordsOfKind : kUserRecords;
}

}  // namespace

// The span views a static array, so it stays valid for as long as the program runs.
std::span<const QueryShape* const> HistoryQueries() { return kHistoryQueries; }

// Holds the conditions but not the pagination. FindMany and CountAll both use it, so the count
// covers the same records the pages are cut from. The type is added exactly when ListShape picks
// the shape that names it.
Document GetHistories::BSON() const {
  ShapeFilter filter(ListShape(*this));
  filter.Eq(fields::History::IsDeleted, false);
  if (Type) filter.Eq(fields::History::Type, *Type);
  filter.Eq(fields::History::UserID, UserID);
  return filter.Build();
}

// The check looks at the members, not at `deps`, whose logger and collection have been moved out
// by then.
MongoHistoryRepository::MongoHistoryRepository(HistoryRepositoryDeps deps)
    : logger_(std::move(deps.Logger)), mongo_(std::move(deps.MongoDB)) {
  detail::RequireDeps(logger_, mongo_, "NewHistoryRepository");
}

std::shared_ptr<HistoryRepository> NewHistoryRepository(HistoryRepositoryDeps deps) {
  return std::make_shared<MongoHistoryRepository>(std::move(deps));
}

// Takes the record by value, so the caller's copy is untouched by the sanitizing, and returns the
// sanitized record with its new id. A new id is made on each call, so repeating a call stores a
// second record; InsertOnce is the one to use when an act may be replayed.
core::Result<models::History> MongoHistoryRepository::Insert(const core::Context& ctx,
                                                             models::History history) {
  models::Sanitize(history);
  auto inserted = InsertOne(ctx, mongo_, fields::History::ID, Encode(history));
  if (!inserted) {
    constexpr const char* kMessage = "failed to insert history on <Insert> of <HistoryRepository>";
    logger_->Error(kMessage, {{"history", boost::json::value_from(history)},
                              core::ErrorField(inserted.error())});
    return core::Fail(core::Error::New(kMessage, inserted.error(), core::ErrInternalError));
  }
  history.ID = std::move(*inserted);
  return history;
}

// Returns true when this call stored the record and false when a record with the same id was there
// already, so a replay after an unclear failure is harmless. An error means the record was not
// confirmed as stored, or that its payment belongs to another record.
core::Result<bool> MongoHistoryRepository::InsertOnce(const core::Context& ctx,
                                                      const OutboxRecord& record) {
  constexpr const char* kMessage =
      "failed to insert history on <InsertOnce> of <HistoryRepository>";
  // Stamped when stored, not when the act happened: a credited payment id may leave its
  // account's guard only long after its top-up record exists (see the wallet service).
  models::History stored = record.Record;
  // TopUpsRecordedBefore judges age by this stamp. Keeping the act's own time would make a record
  // stored late look old at once, and its payment id could be dropped from the guard too early.
  stored.CreatedAt = stored.UpdatedAt = models::Now();
  stored.Deleted = false;
  stored.DeletedAt.reset();
  detail::Bson doc = detail::EncodeHistory(stored);
  // The key is left out for records without a payment. Stored as empty text, it would be one
  // shared value, and the second such record would clash with the first on the unique payment id.
  if (!record.PaymentID.empty()) doc.Str(detail::kOutboxPaymentID, record.PaymentID);
  Document document;
  detail::BsonOf(document) = std::move(doc);
  // Inserts through the collection itself, because the free InsertOne puts a newly made id in
  // front. With a new id on each try, a replay could not collide with the record stored before.
  auto inserted = mongo_.InsertOne(ctx, document);
  if (inserted) return true;
  if (inserted.error().Is(ErrDuplicateKey)) {
    // Without a payment id the record's own id is the one key left that can clash, so the record
    // is already stored.
    if (record.PaymentID.empty()) return false;
    // Two unique keys: the record's own id (stored before: done) or the payment id. The
    // payment id under another record means one payment moved money in two acts, which the
    // credit's guard exists to prevent: never taken for "done".
    auto own = RecordExists(ctx, record.Record.ID);
    if (!own) return core::Fail(own.error());
    if (*own) return false;
    // This lookup only enriches the log and the error text. Whether it fails or finds nothing, the
    // outcome is the same and the other record is shown as <unknown>. The first test covers a
    // failed lookup, the second an empty answer.
    auto other = TopUpOf(ctx, record.PaymentID);
    const std::string other_id = other && *other ? (*other)->ID : std::string("<unknown>");
    const std::string other_user = other && *other ? (*other)->UserID : std::string("<unknown>");
    logger_->Error("payment recorded by another act on <InsertOnce> of <HistoryRepository>",
                   {{"paymentID", boost::json::string(record.PaymentID)},
                    {"id", boost::json::string(record.Record.ID)},
                    {"userID", boost::json::string(record.Record.UserID)},
                    {"otherID", boost::json::string(other_id)},
                    {"otherUserID", boost::json::string(other_user)}});
    return core::Fail(core::Error::New(
        kMessage,
        core::Error::Tagged(ErrPaymentRecordedElsewhere,
                            fmt::format("payment <{}> of record <{}> is recorded by record <{}>",
                                        record.PaymentID, record.Record.ID, other_id)),
        core::ErrInternalError));
  }
  logger_->Error(kMessage, {{"id", boost::json::string(record.Record.ID)},
                            core::ErrorField(inserted.error())});
  return core::Fail(core::Error::New(kMessage, inserted.error(), core::ErrInternalError));
}

// A failed lookup comes back as an error and not as false, so a caller cannot mistake an
// unreachable database for a payment without a record. TopUpOf has already logged the failure.
core::Result<bool> MongoHistoryRepository::HasTopUp(const core::Context& ctx,
                                                    std::string_view payment_id) {
  auto top_up = TopUpOf(ctx, payment_id);
  if (!top_up) return core::Fail(top_up.error());
  return top_up->has_value();
}

// Success with an empty optional means that no record carries this payment id.
core::Result<std::optional<TopUpRecord>> MongoHistoryRepository::TopUpOf(
    const core::Context& ctx, std::string_view payment_id) {
  constexpr const char* kMessage = "failed to find top-up on <HasTopUp> of <HistoryRepository>";
  // A find of one id rather than a count: a count runs as an aggregation, which not every
  // server answers from the index.
  ShapeFilter filter(kTopUpOfPayment);
  filter.Eq(detail::kOutboxPaymentID, payment_id);
  FindOptions options;
  options.Limit = 1;
  // Fetches just the three keys that go into TopUpRecord; other members of the decoded History
  // must not be relied on in the sink.
  options.Projection.Append(fields::History::ID, std::int32_t{1})
      .Append(fields::History::UserID, std::int32_t{1})
      .Append(fields::History::CreatedAt, std::int32_t{1});
  std::optional<TopUpRecord> found;
  auto status = FindEach<models::History>(ctx, RequestSettings{mongo_, options, filter.Build()},
                                          [&found](models::History record) -> core::Status {
                                            found = TopUpRecord{.ID = std::move(record.ID),
                                                                .UserID = std::move(record.UserID),
                                                                .CreatedAt = record.CreatedAt};
                                            return {};
                                          });
  if (!status) {
    logger_->Error(kMessage, {{"paymentID", boost::json::string(payment_id)},
                              core::ErrorField(status.error())});
    return core::Fail(core::Error::New(kMessage, status.error(), core::ErrInternalError));
  }
  return found;
}

core::Result<bool> MongoHistoryRepository::RecordExists(const core::Context& ctx,
                                                        std::string_view id) {
  constexpr const char* kMessage =
      "failed to find history on <RecordExists> of <HistoryRepository>";
  ShapeFilter filter(kRecordByID);
  // Text that is not an object id cannot match a stored id, so the answer is false without asking
  // the server.
  if (!filter.EqObjectID(fields::History::ID, id)) return false;
  FindOptions options;
  options.Limit = 1;
  options.Projection.Append(fields::History::ID, std::int32_t{1});
  bool found = false;
  // Reads plain Documents, since it matters only whether one arrives, not what is in it.
  auto status = FindEach<Document>(ctx, RequestSettings{mongo_, options, filter.Build()},
                                   [&found](Document) -> core::Status {
                                     found = true;
                                     return {};
                                   });
  if (!status) {
    logger_->Error(kMessage, {{"id", boost::json::string(id)}, core::ErrorField(status.error())});
    return core::Fail(core::Error::New(kMessage, status.error(), core::ErrInternalError));
  }
  return found;
}

// Returns the subset of `payment_ids` whose record was stored strictly before `before`. With
// `before` at 1000 ms, a record stamped 999 is included and one stamped 1000 is not. Ids without a
// record are simply absent from the result, and the result follows the order of the records read,
// not that of the input.
core::Result<std::vector<std::string>> MongoHistoryRepository::TopUpsRecordedBefore(
    const core::Context& ctx, const std::vector<std::string>& payment_ids,
    models::Timestamp before) {
  constexpr const char* kMessage =
      "failed to find top-ups on <TopUpsRecordedBefore> of <HistoryRepository>";
  std::vector<std::string> found;
  // With no ids the answer is known to be empty, so no request is made.
  if (payment_ids.empty()) return found;
  // The ids alone pick the records (the unique index serves exactly that); their age is
  // judged here, so no condition beside the ids makes a server pass over other records.
  Document in;
  // The operator document is used as the value to match: for payments "a" and "b" the condition
  // reads {"$in": ["a", "b"]} under the payment id key.
  in.Append("$in", payment_ids);
  ShapeFilter filter(kTopUpsOfPayments);
  filter.Eq(detail::kOutboxPaymentID, in);
  FindOptions options;
  options.Projection.Append(detail::kOutboxPaymentID, std::int32_t{1})
      .Append(fields::History::CreatedAt, std::int32_t{1});
  auto status = FindEach<Document>(
      ctx, RequestSettings{mongo_, options, filter.Build()},
      [&found, before](Document doc) -> core::Status {
        // The raw pointer and the iterators look into `doc`, which lives only for this call. The
        // id is therefore copied into `found` before the callback returns.
        const bson_t* raw = detail::BsonOf(doc).get();
        bson_iter_t id;
        bson_iter_t created;
        // A record in which either key is missing or has another type is passed over without
        // failing the read. Its payment is then not reported as recorded, which is the cautious
        // answer for a caller about to forget payment ids.
        if (!bson_iter_init_find(&id, raw, detail::kOutboxPaymentID) ||
            !BSON_ITER_HOLDS_UTF8(&id) ||
            !bson_iter_init_find(&created, raw, fields::History::CreatedAt) ||
            !BSON_ITER_HOLDS_DATE_TIME(&created)) {
          return {};
        }
        // The conversion can yield no value; such a date counts as not old enough and the payment
        // is left out.
        const auto stored = models::FromUnixMillis(bson_iter_date_time(&created));
        if (stored && *stored < before) found.emplace_back(bson_iter_utf8(&id, nullptr));
        return {};
      });
  if (!status) {
    logger_->Error(kMessage, {core::ErrorField(status.error())});
    return core::Fail(core::Error::New(kMessage, status.error(), core::ErrInternalError));
  }
  return found;
}

// Pages are numbered from 1. An invalid page or limit is refused as ErrInvalidArgs before the
// database is asked, while a page past the last record is a success with an empty list.
core::Result<std::vector<models::History>> MongoHistoryRepository::FindMany(
    const core::Context& ctx, const GetHistories& query) {
  constexpr const char* kMessage =
      "failed to find many histories on <FindMany> of <HistoryRepository>";
  const auto page = query.Pagination.Page;
  const auto limit = query.Pagination.Limit;
  std::int64_t skip = 0;
  // Page 3 with limit 20 skips (3 - 1) * 20 = 40 records. The page is tested first, so the
  // subtraction cannot overflow, and the builtin returns true when the product does not fit. A
  // limit of 0 passes: it gives a skip of 0 and means no limit, so whatever the page, all matching
  // records are returned.
  if (page < 1 || limit < 0 || __builtin_mul_overflow(page - 1, limit, &skip)) {
    auto cause = core::Error::Plain(
        fmt::format("page {} with limit {} does not address a page of histories", page, limit));
    // No usable skip exists at this point, so it is logged as null; the failure log further down
    // has the real number.
    logger_->Error(kMessage,
                   {{"page", page}, {"limit", limit}, {"skip", nullptr}, core::ErrorField(cause)});
    return core::Fail(core::Error::New(kMessage, cause, core::ErrInvalidArgs));
  }
  FindOptions options;
  options.Skip = skip;
  options.Limit = limit;
  options.Sort = SortOf(ListShape(query));
  auto histories = Find<models::History>(ctx, RequestSettings{mongo_, options, query.BSON()});
  if (!histories) {
    logger_->Error(
        kMessage,
        {{"page", page}, {"limit", limit}, {"skip", skip}, core::ErrorField(histories.error())});
    return core::Fail(core::Error::New(kMessage, histories.error(), core::ErrInternalError));
  }
  return histories;
}

// The page and limit in `query` play no part, so this is the total over all pages.
core::Result<std::int64_t> MongoHistoryRepository::CountAll(const core::Context& ctx,
                                                            const GetHistories& query) {
  auto count = Count(ctx, mongo_, query.BSON());
  if (!count) {
    constexpr const char* kMessage =
        "failed to count all documents on <CountAll> of <HistoryRepository>";
    logger_->Error(kMessage, {core::ErrorField(count.error())});
    return core::Fail(core::Error::New(kMessage, count.error(), core::ErrInternalError));
  }
  return count;
}

core::Result<std::optional<std::vector<models::TariffID>>> MongoHistoryRepository::GetRecentTariffs(
    const core::Context& ctx, std::string_view user_id) {
  // Dotted path to the tariffs inside a purchase's details. Ref puts "$" in front where a stage
  // needs the value and not the name.
  const std::string tariffs =
      fmt::format("{}.{}", fields::History::RawDetails, fields::PaidCart::Tariffs);
  // The user's live purchases are split by $unwind into one document per tariff, so a cart with
  // three tariffs gives three and a cart without tariffs gives none. $group then folds repeats:
  // tariffs A, B and A again leave the two ids A and B, each in a result's _id.
  const boost::json::array stages{
      {{"$match", MatchOf(kUserPurchases, {{fields::History::UserID, user_id},
                                           {fields::History::IsDeleted, false},
                                           {fields::History::Type, models::kHistoryKeyPayCart}})}},
      {{"$unwind", {{"path", Ref(tariffs)}}}},
      {{"$sort", {{fields::History::CreatedAt, -1}}}},
      {{"$group", {{"_id", fmt::format("{}.{}", Ref(tariffs), fields::PaidTariff::ID)}}}},
      {{"$limit", kRecentTariffsLimit}},
  };

  std::vector<models::TariffID> ids;
  ReadState read;
  auto status = AggregateEach<models::TariffID>(
      ctx, mongo_, stages,
      [&ids](models::TariffID id) {
        ids.push_back(std::move(id));
        return core::Status{};
      },
      &read);
  if (!status) {
    // A result that cannot be decoded points at the stored data, any other failure at the request,
    // so the two get different messages.
    const std::string message =
        read.DecodeFailed
            ? "failed to decode recent tariffs on <GetRecentTariffs> of <HistoryRepository>"
            : "failed to get recent tariffs on <GetRecentTariffs> of <HistoryRepository>";
    logger_->Error(message, {core::TextField("userId", user_id), core::ErrorField(status.error())});
    return core::Fail(core::Error::New(message, status.error(), core::ErrInternalError));
  }
  // No purchased tariffs is a success holding an empty optional, not an empty list; callers must
  // test the optional before reading it.
  if (ids.empty()) return std::optional<std::vector<models::TariffID>>{};
  return std::optional<std::vector<models::TariffID>>(std::move(ids));
}

// Looks the record up by id alone, so a record marked as deleted is returned as well. A malformed
// id and an id without a record both end in ErrNotFound; other failures become ErrInternalError.
core::Result<models::ReportHistory> MongoHistoryRepository::GetHistoryByID(
    const core::Context& ctx, std::string_view history_id) {
  constexpr const char* kMessage =
      "failed to find by id in <GetHistoryById> of <HistoryRepository>";
  // The cause goes to the log only; the returned error names the requested id and ErrNotFound.
  const auto not_found = [&](const core::Error& cause) {
    logger_->Error(kMessage, {core::TextField("historyID", history_id), core::ErrorField(cause)});
    return core::Fail(core::Error::New(fmt::format("history not found with ID: {}", history_id),
                                       core::ErrNotFound));
  };
  ShapeFilter filter(kRecordByID);
  // A text that is not an object id cannot name a record.
  if (!filter.EqObjectID(fields::History::ID, history_id)) {
    return not_found(core::Error::Tagged(ErrNoDocuments));
  }
  const RequestSettings settings{mongo_, std::nullopt, filter.Build()};
  auto history = FindOne<models::ReportHistory>(ctx, settings);
  if (!history) {
    if (history.error().Is(ErrNoDocuments)) return not_found(history.error());
    logger_->Error(kMessage,
                   {core::TextField("historyID", history_id), core::ErrorField(history.error())});
    return core::Fail(
        core::Error::New("failed to find by id", history.error(), core::ErrInternalError));
  }
  return history;
}

// Maps each record id of a user to its place in creation order, counted from 0: records A, B and C
// get 0, 1 and 2. Deleted records are read too, so marking B as deleted leaves C at 2 and numbers
// already shown do not shift.
core::Result<std::unordered_map<std::string, std::int64_t>> MongoHistoryRepository::GetDocNumber(
    const core::Context& ctx, std::string_view user_id) {
  ShapeFilter filter(kUserDocumentOrder);
  filter.Eq(fields::History::UserID, user_id);
  RequestSettings settings{mongo_, FindOptions{}, filter.Build()};
  // Records created in the same millisecond keep one stable order between calls.
  settings.Options->Sort = SortOf(kUserDocumentOrder);
  settings.Options->Projection.Append(fields::History::ID, std::int32_t{1});

  std::unordered_map<std::string, std::int64_t> numbers;
  std::int64_t position = 0;
  ReadState read;
  auto status = FindEach<models::History>(
      ctx, settings,
      [&](const models::History& history) {
        // `position` does double duty: it is the next number to assign and the count of records
        // read so far, which the error branch below uses.
        numbers[history.ID] = position++;
        return core::Status{};
      },
      &read);
  if (!status) {
    std::string message;
    // A decoding failure is tested first because it can happen on the very first record, when
    // `position` is still 0. Otherwise 0 means that the read failed before delivering anything,
    // and a higher value that it broke partway.
    if (read.DecodeFailed) {
      message = "failed to decode history on <GetDocNumber> of <HistoryRepository>";
    } else if (position == 0) {
      message = "failed to get DocNumber list on <GetDocNumber> of <HistoryRepository>";
    } else {
      message = "cursor error on <GetDocNumber> of <HistoryRepository>";
    }
    logger_->Error(message, {core::TextField("userId", user_id), core::ErrorField(status.error())});
    return core::Fail(core::Error::New(message, status.error(), core::ErrInternalError));
  }
  return numbers;
}

// `from` and `to` are Unix seconds, and 0 stands for an absent bound. The result is the average
// number of days between a user's first and last purchase inside the window, cut to whole days, or
// 0 when no purchase matches.
core::Result<std::int64_t> MongoHistoryRepository::CalculateCustomerLTV(const core::Context& ctx,
                                                                        std::int64_t from,
                                                                        std::int64_t to) {
  constexpr const char* kAggregateMessage =
      "failed to calculate customer LTV <CalculateCustomerLTV> of <HistoryRepository>";
  constexpr const char* kResultMessage =
      "failed to getting result LTV <CalculateCustomerLTV> of <HistoryRepository>";

  using ltv = fields::LifetimeValue;
  // Purchases inside [from, to]; an absent bound leaves that side open.
  boost::json::object purchases{{fields::History::Type, models::kHistoryKeyPayCart},
                                {fields::History::IsDeleted, false}};
  // With both bounds absent no condition on the creation time is added at all, so purchases of any
  // date count.
  if (from != 0 || to != 0) {
    boost::json::object range;
    // The bounds are sent in milliseconds as extended JSON dates. For from = 86400 and to = 0 the
    // range is {"$gte": {"$date": {"$numberLong": "86400000"}}}, with no upper side.
    for (const auto& [op, seconds] : {std::pair{"$gte", from}, std::pair{"$lte", to}}) {
      if (seconds == 0) continue;
      auto instant = models::FromUnixSeconds(seconds);
      if (!instant) {
        auto cause = core::Error::Plain(fmt::format("time bound {} is out of range", seconds));
        logger_->Error(kAggregateMessage, {core::ErrorField(cause)});
        return core::Fail(core::Error::New(kAggregateMessage, cause, core::ErrInvalidArgs));
      }
      range[op] = {{"$date", {{"$numberLong", std::to_string(models::ToUnixMillis(*instant))}}}};
    }
    purchases[fields::History::CreatedAt] = std::move(range);
  }

  // Each paying user's lifetime is the time from their first purchase to their last, in days;
  // the answer is the average over those users.
  namespace json = boost::json;
  const std::string created_at = Ref(fields::History::CreatedAt);
  // $subtract takes the second operand from the first, so the last payment has to come first for a
  // positive lifetime.
  const json::array lifetime_ms{json::object{{"$toDate", Ref(ltv::LastPayment)}},
                                json::object{{"$toDate", Ref(ltv::FirstPayment)}}};
  // Subtracting two dates gives milliseconds: 36 hours are 129600000, and divided by 86400000 that
  // makes 1.5 days.
  const json::object lifetime_days{
      {"$divide", json::array{json::object{{"$subtract", lifetime_ms}}, kMillisPerDay}}};
  // The first $group reduces the purchases to one document per user, and the second, with a null
  // _id, puts all users into a single group. A user with one purchase has a lifetime of 0 and
  // still counts: lifetimes of 0, 1.5 and 3 days average 4.5 / 3 = 1.5.
  const json::array stages{
      {{"$match", MatchOf(kPurchasesInWindow, std::move(purchases))}},
      {{"$group",
        {{"_id", Ref(fields::History::UserID)},
         {ltv::FirstPayment, {{"$min", created_at}}},
         {ltv::LastPayment, {{"$max", created_at}}}}}},
      {{"$project", {{ltv::LifeTimeInDays, lifetime_days}}}},
      {{"$group", {{"_id", nullptr}, {ltv::AverageLTV, {{"$avg", Ref(ltv::LifeTimeInDays)}}}}}},
  };

  // Stays empty when no purchase matches, because grouping nothing yields no document, not an
  // average of 0.
  std::optional<AverageLifetime> result;
  ReadState read;
  auto status = AggregateEach<AverageLifetime>(
      ctx, mongo_, stages,
      [&result](AverageLifetime average) {
        if (!result) result = average;
        return core::Status{};
      },
      &read);
  if (!status) {
    const char* message = read.DecodeFailed ? kResultMessage : kAggregateMessage;
    logger_->Error(message, {core::ErrorField(status.error())});
    return core::Fail(core::Error::New(message, status.error(), core::ErrInternalError));
  }
  // No paying user, or no average in the result: no lifetime to speak of.
  const std::optional<double> average_days = result ? result->Days : std::nullopt;
  if (!average_days) return std::int64_t{0};
  // Cuts toward zero, so 1.5 days become 1 and 0.9 become 0. Converting a double outside the range
  // of int64 is undefined behaviour, so the check below refuses NaN, infinities and magnitudes
  // from 9.2e18, just under the type's limit of about 9.223e18, before the cast.
  const double truncated = std::trunc(*average_days);
  // A lifetime in days is far inside the integer range; anything else is a broken result.
  if (!std::isfinite(truncated) || std::fabs(truncated) >= 9.2e18) {
    auto cause = core::Error::Plain(
        fmt::format("average lifetime {} is not a number of days", *average_days));
    logger_->Error(kResultMessage, {core::ErrorField(cause)});
    return core::Fail(core::Error::New(kResultMessage, cause, core::ErrInternalError));
  }
  return static_cast<std::int64_t>(truncated);
}

}  // namespace customer::storage
