#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "models/history.h"
#include "models/pagination.h"
#include "storage/document.h"
#include "storage/mongo.h"
#include "storage/outbox.h"

namespace customer::storage {

// The query of a history list: one user's live records of one kind (every kind when Type
// is absent), one page at a time.
struct GetHistories {
  models::Pagination Pagination;
  std::optional<std::string> Type;
  std::string UserID;

  // The filter the list and its count use: "isDeleted" false, "key" equal to Type (when
  // given), "userId" equal to UserID.
  [[nodiscard]] Document BSON() const;
};

// The top-up record of a payment: which record, whose, and since when.
struct TopUpRecord {
  std::string ID;
  std::string UserID;
  models::Timestamp CreatedAt{};
};

// The history store as its consumers see it and tests mock it; MongoHistoryRepository
// implements it.
class HistoryRepository {
 public:
  virtual ~HistoryRepository() = default;

  virtual core::Result<models::History> Insert(const core::Context& ctx,
                                               models::History history) = 0;
  // Stores an act's record under the id it carries; false when a record with that id is
  // stored already, which means it was done before. A top-up whose payment id another record
  // holds fails with ErrPaymentRecordedElsewhere: one payment, two acts.
  virtual core::Result<bool> InsertOnce(const core::Context& ctx, const OutboxRecord& record) = 0;
  // True when a top-up record of the payment exists.
  virtual core::Result<bool> HasTopUp(const core::Context& ctx, std::string_view payment_id) = 0;
  // The top-up record of the payment, if there is one.
  virtual core::Result<std::optional<TopUpRecord>> TopUpOf(const core::Context& ctx,
                                                           std::string_view payment_id) = 0;
  // True when a record with the id is stored (deleted or not).
  virtual core::Result<bool> RecordExists(const core::Context& ctx, std::string_view id) = 0;
  // Those of `payment_ids` whose top-up record was created before `before`.
  virtual core::Result<std::vector<std::string>> TopUpsRecordedBefore(
      const core::Context& ctx, const std::vector<std::string>& payment_ids,
      models::Timestamp before) = 0;
  virtual core::Result<std::vector<models::History>> FindMany(const core::Context& ctx,
                                                              const GetHistories& query) = 0;
  virtual core::Result<std::int64_t> CountAll(const core::Context& ctx,
                                              const GetHistories& query) = 0;
  // The distinct tariff ids of the user's paid carts, at most 100; nothing (not an empty
  // list) when the user has no purchase.
  virtual core::Result<std::optional<std::vector<models::TariffID>>> GetRecentTariffs(
      const core::Context& ctx, std::string_view user_id) = 0;
  virtual core::Result<models::ReportHistory> GetHistoryByID(const core::Context& ctx,
                                                             std::string_view history_id) = 0;
  // Each of the user's records (deleted ones included) mapped to its position, from 0, in
  // creation order.
  virtual core::Result<std::unordered_map<std::string, std::int64_t>> GetDocNumber(
      const core::Context& ctx, std::string_view user_id) = 0;
  // The average time between first and last purchase over every paying user, in whole days
  // (truncated); `from` and `to` are Unix seconds bounding the purchases, 0 for no bound.
  virtual core::Result<std::int64_t> CalculateCustomerLTV(const core::Context& ctx,
                                                          std::int64_t from, std::int64_t to) = 0;
};

struct HistoryRepositoryDeps {
  core::LoggerPtr Logger;
  Collection MongoDB;
};

// The only reader and writer of the "histories" collection.
class MongoHistoryRepository final : public HistoryRepository {
 public:
  // Throws std::invalid_argument when a dependency is missing.
  explicit MongoHistoryRepository(HistoryRepositoryDeps deps);

  core::Result<models::History> Insert(const core::Context& ctx, models::History history) override;
  core::Result<bool> InsertOnce(const core::Context& ctx, const OutboxRecord& record) override;
  core::Result<bool> HasTopUp(const core::Context& ctx, std::string_view payment_id) override;
  core::Result<std::optional<TopUpRecord>> TopUpOf(const core::Context& ctx,
                                                   std::string_view payment_id) override;
  core::Result<bool> RecordExists(const core::Context& ctx, std::string_view id) override;
  core::Result<std::vector<std::string>> TopUpsRecordedBefore(
      const core::Context& ctx, const std::vector<std::string>& payment_ids,
      models::Timestamp before) override;
  core::Result<std::vector<models::History>> FindMany(const core::Context& ctx,
                                                      const GetHistories& query) override;
  core::Result<std::int64_t> CountAll(const core::Context& ctx, const GetHistories& query) override;
  core::Result<std::optional<std::vector<models::TariffID>>> GetRecentTariffs(
      const core::Context& ctx, std::string_view user_id) override;
  core::Result<models::ReportHistory> GetHistoryByID(const core::Context& ctx,
                                                     std::string_view history_id) override;
  core::Result<std::unordered_map<std::string, std::int64_t>> GetDocNumber(
      const core::Context& ctx, std::string_view user_id) override;
  core::Result<std::int64_t> CalculateCustomerLTV(const core::Context& ctx, std::int64_t from,
                                                  std::int64_t to) override;

 private:
  core::LoggerPtr logger_;
  Collection mongo_;
};

[[nodiscard]] std::shared_ptr<HistoryRepository> NewHistoryRepository(HistoryRepositoryDeps deps);

}  // namespace customer::storage
