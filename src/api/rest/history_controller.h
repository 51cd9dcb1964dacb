#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/logger.h"
#include "domain/history/history_service.h"
#include "http/api.h"

namespace customer::api::rest {

// The body of POST /sendReport.
struct SendReportBody {
  std::string ID;  // "id"
};
SendReportBody tag_invoke(const boost::json::value_to_tag<SendReportBody>&,
                          const boost::json::value& value);

// REST routes of the history: the list (another user's only for a manager), recent tariffs,
// the customer lifetime value and the purchase report (the caller's own purchases, any
// purchase for a manager).
class HistoryController final : public http::HistoryControllerInterface {
 public:
  // Refuses to build (std::invalid_argument) without a logger or a service, in that order.
  HistoryController(core::LoggerPtr logger,
                    std::shared_ptr<domain::history::HistoryService> service);

  http::Response GetHistoryList(const http::Request& request,
                                const http::GetHistoryParams& params) override;
  http::Response CalculateLTV(const http::Request& request) override;
  http::Response GetRecentTariffs(const http::Request& request) override;
  http::Response SendReport(const http::Request& request) override;

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<domain::history::HistoryService> service_;
};

}  // namespace customer::api::rest
