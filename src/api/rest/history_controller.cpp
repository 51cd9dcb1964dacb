/*
 * Connects the history routes to the history service: it reads the query or body, settles whose
 * data is meant, calls the service once and answers with JSON or the error. Whose data is meant is
 * settled differently by route. The list compares the requested account with the caller before it
 * queries, recent tariffs use the token's id alone, and the report hands the service an owner to
 * hold the purchase against. The two tag_invoke overloads convert the POST bodies and throw on a
 * malformed one.
 */
#include "api/rest/history_controller.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <stdexcept>

#include "api/rest/caller_checks.h"
#include "core/refuse.h"
#include "http/bind.h"

namespace customer::api::rest {
namespace {

// Shared by the two routes that take a body. Only the text of the bind error is carried over; its
// kind becomes ErrInvalidArgs.
http::Response BindFailure(core::Logger& logger, const http::HTTPError& error) {
  logger.Error("failed to bind request", {core::ErrorField(error.Text())});
  return http::Response::Error(core::Error::New(
      fmt::format("failed to bind request: {}", error.Text()), core::ErrInvalidArgs));
}

}  // namespace

SendReportBody tag_invoke(const boost::json::value_to_tag<SendReportBody>&,
                          const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) throw std::invalid_argument("report body is not an object");
  SendReportBody body;
  const auto* id = object->if_contains("id");
  // {} and {"id": null} both leave ID empty and convert without error, while {"id": 7} reaches the
  // throw below.
  if (id == nullptr || id->is_null()) return body;
  if (!id->is_string()) throw std::invalid_argument("\"id\" is not a string");
  body.ID = std::string(id->get_string());
  return body;
}

CalculateLTVBody tag_invoke(const boost::json::value_to_tag<CalculateLTVBody>&,
                            const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) throw std::invalid_argument("lifetime window is not an object");
  CalculateLTVBody body;
  // A missing bound keeps its default 0 and so stays open. One that is present must be a number
  // std::int64_t holds exactly: 100 and 100.0 pass, while 1.5, "100" and null make to_number
  // throw. Null is therefore refused here, though it is accepted for the report's "id".
  if (const auto* from = object->if_contains("from")) body.From = from->to_number<std::int64_t>();
  if (const auto* to = object->if_contains("to")) body.To = to->to_number<std::int64_t>();
  return body;
}

HistoryController::HistoryController(core::LoggerPtr logger,
                                     std::shared_ptr<domain::history::HistoryService> service)
    : logger_(std::move(logger)), service_(std::move(service)) {
  if (!logger_) core::RefuseToBuild("logger is nil on <New (history controller)>");
  if (!service_) core::RefuseToBuild("HistoryService is nil on <New (history controller)>");
}

http::Response HistoryController::GetHistoryList(const http::Request& request) {
  const std::string caller(request.UserID().value_or(""));
  std::string user_id = caller;
  const auto account_ids = request.QueryValues("accountID");
  // Only the first "accountID" counts, and an empty one is treated as absent, which leaves the
  // caller's own id in place. Caller u1 asking for u1 needs no role; u1 asking for u2 must be a
  // manager.
  if (!account_ids.empty() && !account_ids.front().empty()) {
    user_id = std::string(account_ids.front());
    // Someone else's history is for managers only.
    if (user_id != caller && !request.IsManager()) {
      // RequireManager would not fit here: the role matters only for another user's account, and
      // this log entry names both the caller and the account he asked for.
      logger_->Error("caller is not a manager on <GetHistoryList> of <HistoryController>",
                     {core::TextField("userID", caller), core::TextField("accountID", user_id)});
      return http::Response::Error(core::Error::New(
          fmt::format("manager role required on <GetHistoryList> of <HistoryController>: {}",
                      core::ErrNoAccess.Text()),
          core::ErrNoAccess));
    }
  }

  // Unset and empty are kept apart: a "type" that is not a string leaves the optional unset, while
  // an empty string is passed on as a value.
  std::optional<std::string> type;
  if (const auto& param = request.Param("type"); param.is_string()) {
    type = std::string(param.get_string());
  }
  storage::GetHistories query{
      .Pagination = http::PaginationOf(request),
      .Type = std::move(type),
      .UserID = std::move(user_id),
  };
  auto page = service_->GetHistoryList(request.Context(), query);
  if (!page) {
    logger_->Error("failed to get histories on <GetHistoryList> of <HistoryController>",
                   {core::ErrorField(page.error())});
    return http::Response::Error(page.error());
  }
  return http::Response::JSON(200, boost::json::value_from(*page));
}

http::Response HistoryController::GetRecentTariffs(const http::Request& request) {
  const auto caller = CallerID(*logger_, request, "GetRecentTariffs", "HistoryController");
  if (!caller) return caller.error();
  // Refers into caller, so caller has to stay alive and unchanged while user_id is used.
  const std::string& user_id = *caller;
  auto tariffs = service_->GetRecentTariffs(request.Context(), user_id);
  if (!tariffs) {
    logger_->Error("failed to get recent tariffs on <GetRecentTariffs> of <HistoryController>",
                   {core::TextField("userId", user_id), core::ErrorField(tariffs.error())});
    return http::Response::Error(tariffs.error());
  }
  // No purchase yet is an empty list, as the document declares, not a null.
  if (!*tariffs) return http::Response::JSON(200, boost::json::array{});
  return http::Response::JSON(200, boost::json::value_from(**tariffs));
}

http::Response HistoryController::CalculateLTV(const http::Request& request) {
  auto body = http::Bind<CalculateLTVBody>(request);
  if (!body) return BindFailure(*logger_, body.error());

  // The bounds are compared only when To is set. From 200 with To 100 is refused; From 200 with To
  // 0 passes, because 0 leaves the end open and is not a moment before From.
  if (body->To != 0 && body->To < body->From) {
    constexpr const char* kMessage = "From timestamp must be less than To timestamp unless To is 0";
    logger_->Error(kMessage);
    return http::Response::Error(core::Error::New(kMessage, core::ErrInvalidArgs));
  }

  auto ltv = service_->CalculateCustomerLTV(request.Context(), body->From, body->To);
  if (!ltv) {
    logger_->Error("failed to calculate LTV", {core::ErrorField(ltv.error())});
    return http::Response::Error(ltv.error());
  }
  return http::Response::JSON(200, boost::json::object{{"LTV", *ltv}});
}

http::Response HistoryController::SendReport(const http::Request& request) {
  auto body = http::Bind<SendReportBody>(request);
  if (!body) return BindFailure(*logger_, body.error());

  // A customer reports his own purchases only; a manager any.
  std::optional<std::string> owner;
  // An unset owner stands for a manager. A customer whose token has no id is passed as an empty
  // owner, not an unset one, so the service can still tell him from a manager.
  if (!request.IsManager()) owner = std::string(request.UserID().value_or(""));

  // Nothing but the error is read from the result: success answers a bare 200 without a body built
  // from the purchase.
  auto sent = service_->GetHistoryByID(request.Context(), body->ID, owner);
  if (!sent) {
    logger_->Error("failed to send report on <SendReport> of <HistoryController>",
                   {core::ErrorField(sent.error())});
    return http::Response::Error(sent.error());
  }
  return http::Response::Status(200);
}

}  // namespace customer::api::rest
