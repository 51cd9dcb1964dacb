#pragma once
// The history service's interface as the wallet and the cart see it. The service behind it, its
// routes and its gRPC side arrive with the history work, whose header replaces this one.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "models/history.h"
#include "models/pagination.h"
#include "storage/history_repository.h"

namespace customer::domain::history {

class HistoryService {
 public:
  virtual ~HistoryService() = default;

  // Stores the record as given and returns it with its new id.
  [[nodiscard]] virtual core::Result<models::History> CreateHistory(const core::Context& ctx,
                                                                    models::History history) = 0;
  [[nodiscard]] virtual core::Result<models::PaginationResponse<models::History>> GetHistoryList(
      const core::Context& ctx, const std::optional<storage::GetHistories>& query) = 0;
  [[nodiscard]] virtual core::Result<std::optional<std::vector<models::TariffID>>> GetRecentTariffs(
      const core::Context& ctx, const std::string& user_id) = 0;
  [[nodiscard]] virtual core::Result<std::int64_t> CalculateCustomerLTV(const core::Context& ctx,
                                                                        std::int64_t from,
                                                                        std::int64_t to) = 0;
  [[nodiscard]] virtual core::Status GetHistoryByID(const core::Context& ctx,
                                                    const std::string& history_id,
                                                    const std::optional<std::string>& owner) = 0;
};

}  // namespace customer::domain::history
