#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value_to.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/logger.h"
#include "domain/history/history_service.h"
#include "http/request.h"
#include "http/response.h"

namespace customer::api::rest {

// The body of POST /sendReport.
struct SendReportBody {
  std::string ID;  // "id"
};
SendReportBody tag_invoke(const boost::json::value_to_tag<SendReportBody>&,
                          const boost::json::value& value);

// The body of POST /history/ltv: Unix seconds, 0 for an open bound.
struct CalculateLTVBody {
  std::int64_t From = 0;  // "from"
  std::int64_t To = 0;    // "to"
};
CalculateLTVBody tag_invoke(const boost::json::value_to_tag<CalculateLTVBody>&,
                            const boost::json::value& value);

// REST routes of the history: the list (another user's only for a manager), recent tariffs,
// the customer lifetime value and the purchase report (the caller's own purchases, any
// purchase for a manager).
class HistoryController final {
 public:
  // Refuses to build (std::invalid_argument) without a logger or a service, in that order.
  HistoryController(core::LoggerPtr logger,
                    std::shared_ptr<domain::history::HistoryService> service);

  // Query: "page", "limit", "type" and "accountID" (read though the document does not
  // declare it).
  http::Response GetHistoryList(const http::Request& request);
  http::Response CalculateLTV(const http::Request& request);
  http::Response GetRecentTariffs(const http::Request& request);
  http::Response SendReport(const http::Request& request);

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<domain::history::HistoryService> service_;
};

}  // namespace customer::api::rest
