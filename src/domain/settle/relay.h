#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "core/mutex.h"
#include "domain/settle/settler.h"
#include "storage/account_repository.h"

namespace customer::domain::settle {

struct RelaySettings {
  // Time between passes; the first pass runs at start.
  std::chrono::milliseconds Interval{5000};
  // How long a claimed entry belongs to the instance that claimed it; past it another
  // instance may take it over (its holder died or hangs).
  std::chrono::milliseconds Lease{60000};
  // The wait for the broker's acknowledgements of one act.
  std::chrono::milliseconds BrokerWait{10000};
  // Entries looked at per pass.
  std::int64_t Batch = 100;
  // Failed attempts after which an act is parked: taken out of the outbox with why, so it
  // holds up nothing, until an operator has it tried again.
  std::int64_t MaxAttempts = 10;
};

// Finishes the money acts that their own requests could not finish (a crash, a database or
// broker outage): one per instance, every few seconds. An entry is due once its holder's time
// ran out (the request's grace, or an earlier claim's lease); the relay claims it with a
// conditional write carrying a new lease, so instances share the work and never run one
// entry at once, and then finishes it like the request would have.
class Relay {
 public:
  // Refuses to build (std::invalid_argument) without a logger, the account store or the
  // settler. Counts in `metrics` when given.
  Relay(core::LoggerPtr logger, std::shared_ptr<storage::AccountRepository> accounts,
        std::shared_ptr<const Settler> settler, RelaySettings settings,
        core::Metrics* metrics = nullptr);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Starts the passes on a thread of its own.
  void Start();
  // Ends the passes: a pass running is cut at its next step; waits for it until `ctx` ends.
  [[nodiscard]] core::Status Stop(const core::Context& ctx);
  // One pass: the backlog measured, then every due entry claimed and finished. Gives the
  // number of entries finished.
  std::int64_t RunOnce(const core::Context& ctx);
  // Parked acts of at most `limit` accounts, the longest parked first.
  [[nodiscard]] core::Result<std::vector<storage::ParkedOutboxEntry>> Parked(
      const core::Context& ctx, std::int64_t limit) const;
  // Puts a parked act back to be tried at the next pass; false when no such act is parked.
  [[nodiscard]] core::Result<bool> Retry(const core::Context& ctx, std::string_view account_id,
                                         std::string_view entry_id) const;

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<storage::AccountRepository> accounts_;
  std::shared_ptr<const Settler> settler_;
  RelaySettings settings_;
  core::Metrics* metrics_;
  core::Context stop_ = core::Context::WithCancel(core::Context::Background());
  core::Mutex mutex_;
  std::condition_variable ended_cv_;
  bool running_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace customer::domain::settle
