#include "domain/settle/relay.h"

#include <fmt/format.h>

#include "core/refuse.h"
#include "models/timestamp.h"
#include "storage/errors.h"

namespace customer::domain::settle {

using core::TextField;
Relay::Relay(core::LoggerPtr logger, std::shared_ptr<storage::AccountRepository> accounts,
             std::shared_ptr<const Settler> settler, RelaySettings settings, core::Metrics* metrics)
    : logger_(std::move(logger)),
      accounts_(std::move(accounts)),
      settler_(std::move(settler)),
      settings_(settings),
      metrics_(metrics) {
  if (!logger_) core::RefuseToBuild("logger is nil on <New (relay)>");
  if (!accounts_) core::RefuseToBuild("AccountRepository is nil on <New (relay)>");
  if (!settler_) core::RefuseToBuild("Settler is nil on <New (relay)>");
  if (settings_.Interval <= std::chrono::milliseconds::zero()) {
    settings_.Interval = std::chrono::milliseconds(1);
  }
}

Relay::~Relay() {
  stop_.Cancel();
  if (thread_.joinable()) thread_.join();
}

void Relay::Start() {
  {
    core::MutexLock lock(mutex_);
    if (running_ || thread_.joinable()) return;
    running_ = true;
  }
  thread_ = std::thread([this] {
    do {
      RunOnce(core::Context::WithTimeout(stop_, settings_.Lease));
    } while (!stop_.WaitFor(settings_.Interval));
    core::MutexLock lock(mutex_);
    running_ = false;
    ended_cv_.notify_all();
  });
}

core::Status Relay::Stop(const core::Context& ctx) {
  stop_.Cancel();
  core::MutexLock lock(mutex_);
  while (running_) {
    if (ctx.Done()) {
      return core::Fail("outbox relay still running at the end of the wait",
                        core::ErrInternalError);
    }
    lock.WaitFor(ended_cv_, std::chrono::milliseconds(20));
  }
  lock.Unlock();
  if (thread_.joinable()) thread_.join();
  return {};
}

std::int64_t Relay::RunOnce(const core::Context& ctx) {
  const auto now = models::Now();
  if (metrics_) {
    auto backlog = accounts_->CountOutbox(ctx);
    if (backlog) {
      const double age =
          backlog->Oldest ? std::chrono::duration<double>(now - *backlog->Oldest).count() : 0.0;
      metrics_->OutboxBacklog(backlog->Entries, age > 0 ? age : 0.0);
    } else {
      metrics_->OutboxRelayFailed("scan");
    }
  }
  std::vector<std::string> undecodable;
  auto due = accounts_->DueOutboxEntries(ctx, now, settings_.Batch, &undecodable);
  if (metrics_) metrics_->OutboxUndecodable(static_cast<std::int64_t>(undecodable.size()));
  if (!due) {
    if (metrics_) metrics_->OutboxRelayFailed("scan");
    return 0;
  }
  std::int64_t finished = 0;
  for (const auto& entry : *due) {
    if (ctx.Done()) break;
    const core::ActTraceScope trace(entry.TraceID);
    const auto claimed_at = models::Now();
    const auto held_until =
        claimed_at + std::chrono::duration_cast<models::Timestamp::duration>(settings_.Lease);
    auto claimed =
        accounts_->ClaimOutboxEntry(ctx, entry.AccountID, entry.ID, claimed_at, held_until);
    if (!claimed) {
      if (metrics_) metrics_->OutboxRelayFailed("claim");
      continue;
    }
    if (!*claimed) continue;  // another instance holds it, or it was finished meanwhile
    // One act at a time gets the lease's time at most, so it ends before anyone may take
    // the entry over.
    const auto act_ctx = core::Context::WithTimeout(ctx, settings_.Lease / 2);
    std::string step;
    auto done = settler_->Finish(act_ctx, entry, settings_.BrokerWait, "relay", &step);
    if (!done) {
      if (metrics_) {
        metrics_->OutboxRelayFailed(step);
        if (done.error().Is(storage::ErrPaymentRecordedElsewhere)) {
          metrics_->MoneyAlarm("recorded_elsewhere");
        }
      }
      if (entry.Attempts + 1 >= settings_.MaxAttempts) {
        // It failed often enough that trying on would only hold up the acts behind it.
        storage::OutboxEntry failed = entry;
        failed.Attempts = entry.Attempts + 1;
        auto parked = accounts_->ParkOutboxEntry(ctx, failed, held_until, done.error().Text());
        if (parked && *parked) {
          if (metrics_) metrics_->OutboxParked();
          logger_->Error("parked money act on <RunOnce> of <Relay>",
                         {TextField("entryID", entry.ID), TextField("userID", entry.UserID),
                          TextField("accountID", entry.AccountID),
                          {"attempts", entry.Attempts + 1},
                          core::ErrorField(done.error())});
          continue;
        }
      }
      // The claim is given back until the next pass, so the act goes out soon after the
      // broker or the database is back rather than a whole lease later, and the failure is
      // counted. The write is conditional on the lease this pass still holds, so an entry
      // another instance took over is left alone; if it fails, the lease simply runs out.
      (void)accounts_->GiveBackOutboxEntry(
          ctx, entry.AccountID, entry.ID, held_until,
          models::Now() +
              std::chrono::duration_cast<models::Timestamp::duration>(settings_.Interval));
      continue;
    }
    ++finished;
    if (metrics_) metrics_->OutboxRelayFinished();
    logger_->Info("finished money act on <RunOnce> of <Relay>",
                  {TextField("entryID", entry.ID), TextField("userID", entry.UserID)});
  }
  return finished;
}

core::Result<std::vector<storage::ParkedOutboxEntry>> Relay::Parked(const core::Context& ctx,
                                                                    std::int64_t limit) const {
  return accounts_->ParkedOutboxEntries(ctx, limit);
}

core::Result<bool> Relay::Retry(const core::Context& ctx, std::string_view account_id,
                                std::string_view entry_id) const {
  auto back = accounts_->UnparkOutboxEntry(ctx, account_id, entry_id, models::Now());
  if (back && *back) {
    logger_->Info("put back parked money act on <Retry> of <Relay>",
                  {TextField("entryID", entry_id), TextField("accountID", account_id)});
  }
  return back;
}

}  // namespace customer::domain::settle
