#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/history/history_service.h"
#include "storage/history_repository.h"

namespace customer::testing {

// A history service for tests of the services that write history: it keeps every record it is
// asked to store (and, given a repository, stores it there too), or refuses them all as a history
// store that is down does. The reading operations are not used by those services.
class RecordingHistory final : public domain::history::HistoryService {
 public:
  RecordingHistory() = default;
  explicit RecordingHistory(std::shared_ptr<storage::HistoryRepository> repository)
      : repository_(std::move(repository)) {}

  static std::shared_ptr<RecordingHistory> Refusing() {
    auto history = std::make_shared<RecordingHistory>();
    history->refuse_ = true;
    return history;
  }

  core::Result<models::History> CreateHistory(const core::Context& ctx,
                                              models::History history) override {
    if (refuse_) return core::Fail("history store is down", core::ErrInternalError);
    if (repository_) {
      auto stored = repository_->Insert(ctx, std::move(history));
      if (!stored) return stored;
      history = *stored;
    }
    std::lock_guard lock(mutex_);
    records_.push_back(history);
    return history;
  }
  core::Result<models::PaginationResponse<models::History>> GetHistoryList(
      const core::Context&, const std::optional<storage::GetHistories>&) override {
    return core::Fail("not used", core::ErrMethodNotImplemented);
  }
  core::Result<std::optional<std::vector<models::TariffID>>> GetRecentTariffs(
      const core::Context&, const std::string&) override {
    return core::Fail("not used", core::ErrMethodNotImplemented);
  }
  core::Result<std::int64_t> CalculateCustomerLTV(const core::Context&, std::int64_t,
                                                  std::int64_t) override {
    return core::Fail("not used", core::ErrMethodNotImplemented);
  }
  core::Status GetHistoryByID(const core::Context&, const std::string&,
                              const std::optional<std::string>&) override {
    return core::Fail("not used", core::ErrMethodNotImplemented);
  }

  std::vector<models::History> Records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::shared_ptr<storage::HistoryRepository> repository_;
  bool refuse_ = false;
  std::mutex mutex_;
  std::vector<models::History> records_;
};

}  // namespace customer::testing
