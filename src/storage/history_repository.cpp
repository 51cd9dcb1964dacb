#include "storage/history_repository.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cmath>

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

constexpr std::int64_t kRecentTariffsLimit = 100;
constexpr std::int64_t kMillisPerDay = 86400000;

core::Field Text(const char* key, std::string_view value) {
  return core::Field{key, boost::json::string(value)};
}

Bson FilterOf(const GetHistories& query) {
  Bson filter;
  filter.Bool(fields::History::IsDeleted, false);
  if (query.Type) filter.Str(fields::History::Type, *query.Type);
  filter.Str(fields::History::UserID, query.UserID);
  return filter;
}

// A field reference in an aggregation expression ("$createdAt").
std::string Ref(const char* field) { return std::string("$") + field; }

// The {"pipeline": [stages...]} document an aggregation takes, written as JSON (extended
// JSON for dates) so the stages read as the server will run them.
core::Result<Bson> Pipeline(boost::json::array stages) {
  return detail::BsonFromJSON(boost::json::object{{"pipeline", std::move(stages)}});
}

}  // namespace

Document GetHistories::BSON() const {
  Document doc;
  detail::BsonOf(doc) = FilterOf(*this);
  return doc;
}

MongoHistoryRepository::MongoHistoryRepository(HistoryRepositoryDeps deps)
    : logger_(std::move(deps.Logger)), mongo_(std::move(deps.MongoDB)) {
  detail::RequireDeps(logger_, mongo_, "NewHistoryRepository");
}

std::shared_ptr<HistoryRepository> NewHistoryRepository(HistoryRepositoryDeps deps) {
  return std::make_shared<MongoHistoryRepository>(std::move(deps));
}

core::Result<models::History> MongoHistoryRepository::Insert(const core::Context& ctx,
                                                             models::History history) {
  models::Sanitize(history);
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  Bson doc;
  doc.Oid(fields::History::ID, oid).Concat(detail::EncodeHistory(history));
  auto inserted = detail::InsertOne(ctx, mongo_, doc);
  if (!inserted) {
    constexpr const char* kMessage = "failed to insert history on <Insert> of <HistoryRepository>";
    logger_->Error(kMessage, {{"history", boost::json::value_from(history)},
                              core::ErrorField(inserted.error())});
    return core::Fail(core::Error::New(kMessage, inserted.error(), core::ErrInternalError));
  }
  history.ID = detail::ObjectIDHex(oid);
  return history;
}

core::Result<std::vector<models::History>> MongoHistoryRepository::FindMany(
    const core::Context& ctx, const GetHistories& query) {
  constexpr const char* kMessage =
      "failed to find many histories on <FindMany> of <HistoryRepository>";
  const auto page = query.Pagination.Page;
  const auto limit = query.Pagination.Limit;
  std::int64_t skip = 0;
  if (page < 1 || limit < 0 || __builtin_mul_overflow(page - 1, limit, &skip)) {
    auto cause = core::Error::Plain(
        fmt::format("page {} with limit {} does not address a page of histories", page, limit));
    logger_->Error(kMessage,
                   {{"page", page}, {"limit", limit}, {"skip", nullptr}, core::ErrorField(cause)});
    return core::Fail(core::Error::New(kMessage, cause, core::ErrInvalidArgs));
  }
  FindOptions options;
  options.Skip = skip;
  options.Limit = limit;
  // Newest first; records created in the same millisecond keep one stable order, so no
  // record shows on two pages or on none.
  options.Sort.Append(fields::History::CreatedAt, std::int64_t{-1})
      .Append(fields::History::ID, std::int64_t{-1});
  auto histories = Find<models::History>(ctx, RequestSettings{mongo_, options, query.BSON()});
  if (!histories) {
    logger_->Error(
        kMessage,
        {{"page", page}, {"limit", limit}, {"skip", skip}, core::ErrorField(histories.error())});
    return core::Fail(core::Error::New(kMessage, histories.error(), core::ErrInternalError));
  }
  return histories;
}

core::Result<std::int64_t> MongoHistoryRepository::CountAll(const core::Context& ctx,
                                                            const GetHistories& query) {
  auto count = detail::CountDocuments(ctx, mongo_, FilterOf(query));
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
  const std::string tariffs =
      fmt::format("{}.{}", fields::History::RawDetails, fields::PaidCart::Tariffs);
  auto pipeline = Pipeline({
      {{"$match",
        {{fields::History::UserID, user_id},
         {fields::History::IsDeleted, false},
         {fields::History::Type, models::kHistoryKeyPayCart}}}},
      {{"$unwind", {{"path", Ref(tariffs.c_str())}}}},
      {{"$sort", {{fields::History::CreatedAt, -1}}}},
      {{"$group", {{"_id", fmt::format("{}.{}", Ref(tariffs.c_str()), fields::PaidTariff::ID)}}}},
      {{"$limit", kRecentTariffsLimit}},
  });
  if (!pipeline) return core::Fail(pipeline.error());

  std::vector<models::TariffID> ids;
  bool decode_failed = false;
  auto status = detail::Aggregate(ctx, mongo_, *pipeline, [&](const bson_t* doc) {
    models::TariffID id;
    auto decoded = detail::DecodeTariffID(doc, id);
    if (!decoded) {
      decode_failed = true;
      return decoded;
    }
    ids.push_back(std::move(id));
    return core::Status{};
  });
  if (!status) {
    const std::string message =
        decode_failed
            ? "failed to decode recent tariffs on <GetRecentTariffs> of <HistoryRepository>"
            : "failed to get recent tariffs on <GetRecentTariffs> of <HistoryRepository>";
    logger_->Error(message, {Text("userId", user_id), core::ErrorField(status.error())});
    return core::Fail(core::Error::New(message, status.error(), core::ErrInternalError));
  }
  if (ids.empty()) return std::optional<std::vector<models::TariffID>>{};
  return std::optional<std::vector<models::TariffID>>(std::move(ids));
}

core::Result<models::ReportHistory> MongoHistoryRepository::GetHistoryByID(
    const core::Context& ctx, std::string_view history_id) {
  constexpr const char* kMessage =
      "failed to find by id in <GetHistoryById> of <HistoryRepository>";
  const auto not_found = [&](const core::Error& cause) {
    logger_->Error(kMessage, {Text("historyID", history_id), core::ErrorField(cause)});
    return core::Fail(core::Error::New(fmt::format("history not found with ID: {}", history_id),
                                       core::ErrNotFound));
  };
  RequestSettings settings{mongo_, std::nullopt, Document{}};
  // A text that is not an object id cannot name a record.
  if (!settings.Filter.AppendObjectID(fields::History::ID, history_id)) {
    return not_found(core::Error::Tagged(ErrNoDocuments));
  }
  auto history = FindOne<models::ReportHistory>(ctx, settings);
  if (!history) {
    if (history.error().Is(ErrNoDocuments)) return not_found(history.error());
    logger_->Error(kMessage, {Text("historyID", history_id), core::ErrorField(history.error())});
    return core::Fail(
        core::Error::New("failed to find by id", history.error(), core::ErrInternalError));
  }
  return history;
}

core::Result<std::unordered_map<std::string, std::int64_t>> MongoHistoryRepository::GetDocNumber(
    const core::Context& ctx, std::string_view user_id) {
  RequestSettings settings{mongo_, FindOptions{}, Document{}};
  settings.Filter.Append(fields::History::UserID, user_id);
  // Records created in the same millisecond keep one stable order between calls.
  settings.Options->Sort.Append(fields::History::CreatedAt, std::int64_t{1})
      .Append(fields::History::ID, std::int64_t{1});
  settings.Options->Projection.Append(fields::History::ID, std::int64_t{1});

  // Read record by record rather than through Find, so a failure can say whether it came
  // before the first record, while decoding, or later from the cursor.
  std::unordered_map<std::string, std::int64_t> numbers;
  std::int64_t position = 0;
  bool decode_failed = false;
  auto status = detail::FindDocuments(ctx, settings, [&](const Document& doc) {
    models::History history;
    auto decoded = Decode(doc, history);
    if (!decoded) {
      decode_failed = true;
      return decoded;
    }
    numbers[history.ID] = position++;
    return core::Status{};
  });
  if (!status) {
    std::string message;
    if (decode_failed) {
      message = "failed to decode history on <GetDocNumber> of <HistoryRepository>";
    } else if (position == 0) {
      message = "failed to get DocNumber list on <GetDocNumber> of <HistoryRepository>";
    } else {
      message = "cursor error on <GetDocNumber> of <HistoryRepository>";
    }
    logger_->Error(message, {Text("userId", user_id), core::ErrorField(status.error())});
    return core::Fail(core::Error::New(message, status.error(), core::ErrInternalError));
  }
  return numbers;
}

core::Result<std::int64_t> MongoHistoryRepository::CalculateCustomerLTV(const core::Context& ctx,
                                                                        std::int64_t from,
                                                                        std::int64_t to) {
  constexpr const char* kAggregateMessage =
      "failed to calculate customer LTV <CalculateCustomerLTV> of <HistoryRepository>";
  constexpr const char* kResultMessage =
      "failed to getting result LTV <CalculateCustomerLTV> of <HistoryRepository>";

  // Purchases inside [from, to]; an absent bound leaves that side open.
  boost::json::object window;
  if (from != 0 || to != 0) {
    boost::json::object range;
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
    window[fields::History::CreatedAt] = std::move(range);
  }

  // Each paying user's lifetime is the time from their first purchase to their last, in days;
  // the answer is the average over those users.
  namespace json = boost::json;
  const std::string created_at = Ref(fields::History::CreatedAt);
  const json::array lifetime_ms = {json::object{{"$toDate", "$lastPayment"}},
                                   json::object{{"$toDate", "$firstPayment"}}};
  const json::object lifetime_days{
      {"$divide", json::array{json::object{{"$subtract", lifetime_ms}}, kMillisPerDay}}};
  auto pipeline = Pipeline({
      {{"$match",
        {{fields::History::Type, models::kHistoryKeyPayCart},
         {fields::History::IsDeleted, false}}}},
      {{"$match", std::move(window)}},
      {{"$group",
        {{"_id", Ref(fields::History::UserID)},
         {"firstPayment", {{"$min", created_at}}},
         {"lastPayment", {{"$max", created_at}}}}}},
      {{"$project", {{"lifeTimeInDays", lifetime_days}}}},
      {{"$group", {{"_id", nullptr}, {"averageLTV", {{"$avg", "$lifeTimeInDays"}}}}}},
  });
  if (!pipeline) {
    logger_->Error(kAggregateMessage, {core::ErrorField(pipeline.error())});
    return core::Fail(
        core::Error::New(kAggregateMessage, pipeline.error(), core::ErrInternalError));
  }

  std::optional<double> average_days;
  bool decode_failed = false;
  bool first = true;
  auto status = detail::Aggregate(ctx, mongo_, *pipeline, [&](const bson_t* doc) -> core::Status {
    if (!first) return {};
    first = false;
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, "averageLTV") || BSON_ITER_HOLDS_NULL(&it)) {
      average_days = 0;
      return {};
    }
    auto number = detail::ReadNumber(&it, "averageLTV");
    if (!number) {
      decode_failed = true;
      return core::Fail(number.error());
    }
    average_days = *number;
    return {};
  });
  if (!status) {
    const char* message = decode_failed ? kResultMessage : kAggregateMessage;
    logger_->Error(message, {core::ErrorField(status.error())});
    return core::Fail(core::Error::New(message, status.error(), core::ErrInternalError));
  }
  if (!average_days) return std::int64_t{0};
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
