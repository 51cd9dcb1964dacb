/*
 * Works an outbox entry off in a fixed order: history records first, then the broker, and the
 * removal of the entry last. The entry is therefore the only progress mark, and an attempt cut
 * short anywhere before the removal starts again from the first record. Both halves can be called
 * apart, which lets a caller store the records itself and hand the delivery to another thread.
 * Every failing step leaves through one helper that logs it and wraps its error.
 */
#include "domain/settle/settler.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/fault_point.h"
#include "core/refuse.h"

namespace customer::domain::settle {

using core::TextField;
// The checks below read the members, because the parameters are already moved from by then.
Settler::Settler(core::LoggerPtr logger, std::shared_ptr<storage::AccountRepository> accounts,
                 std::shared_ptr<storage::HistoryRepository> histories,
                 std::shared_ptr<const broker::TariffProducer> producer)
    : logger_(std::move(logger)),
      accounts_(std::move(accounts)),
      histories_(std::move(histories)),
      producer_(std::move(producer)) {
  if (!logger_) core::RefuseToBuild("logger is nil on <New (settler)>");
  if (!accounts_) core::RefuseToBuild("AccountRepository is nil on <New (settler)>");
  if (!histories_) core::RefuseToBuild("HistoryRepository is nil on <New (settler)>");
  if (!producer_) core::RefuseToBuild("TariffProducer is nil on <New (settler)>");
}

namespace {

// The error a failed step leaves: logged at warn, its step named for the caller.
core::Status StepFailed(core::Logger& logger, const storage::OutboxEntry& entry,
                        std::string_view step, const core::Error& error, std::string* failed_step) {
  // Written only on failure, so after a success the caller's string keeps its old value; null
  // means the caller does not want the step.
  if (failed_step != nullptr) *failed_step = std::string(step);
  logger.Warn(
      fmt::format("failed to {} on <Finish> of <Settler>", step),
      {TextField("entryID", entry.ID), TextField("userID", entry.UserID), core::ErrorField(error)});
  // The step's own error stays inside the new one: the relay asks the result for
  // ErrPaymentRecordedElsewhere to raise its alarm.
  return core::Fail(core::Error::New(fmt::format("failed to finish act <{}> at {}", entry.ID, step),
                                     error, core::ErrInternalError));
}

}  // namespace

core::Status Settler::Finish(const core::Context& ctx, const storage::OutboxEntry& entry,
                             std::chrono::milliseconds broker_wait, std::string_view fault_prefix,
                             std::string* failed_step) const {
  if (auto stored = StoreRecords(ctx, entry, fault_prefix, failed_step); !stored) return stored;
  return Deliver(ctx, entry, broker_wait, fault_prefix, failed_step);
}

core::Status Settler::StoreRecords(const core::Context& ctx, const storage::OutboxEntry& entry,
                                   std::string_view fault_prefix, std::string* failed_step) const {
  const core::ActTraceScope trace(entry.TraceID);
  // The first failure ends the loop; records stored before it stay, and the next attempt passes
  // over them again.
  for (const auto& record : entry.Records) {
    auto stored = histories_->InsertOnce(ctx, record);
    if (!stored) return StepFailed(*logger_, entry, kStepRecords, stored.error(), failed_step);
  }
  core::FaultPoint(fmt::format("{}.after-records", fault_prefix));
  return {};
}

core::Status Settler::Deliver(const core::Context& ctx, const storage::OutboxEntry& entry,
                              std::chrono::milliseconds broker_wait, std::string_view fault_prefix,
                              std::string* failed_step) const {
  const core::ActTraceScope trace(entry.TraceID);
  // A top-up's entry carries no publications and goes straight to the removal.
  if (!entry.Publications.empty()) {
    std::vector<broker::Publication> records;
    records.reserve(entry.Publications.size());
    for (std::size_t i = 0; i < entry.Publications.size(); ++i) {
      // Entry "a1" with two publications gives "a1:0" and "a1:1", so their order must stay the
      // same between attempts.
      records.push_back({.Value = entry.Publications[i], .Act = fmt::format("{}:{}", entry.ID, i)});
    }
    // The broker gets a short wait: an outage must not hold the caller, and what is not
    // acknowledged by then is published again later.
    auto wait = std::chrono::duration_cast<core::Context::Clock::duration>(broker_wait);
    // With a broker wait of 10 s and 4 s left in the context, the wait is 4 s.
    if (auto left = ctx.Remaining()) wait = std::min<core::Context::Clock::duration>(wait, *left);
    const auto publish_ctx = core::Context::WithTimeout(ctx, wait);
    auto published = producer_->Publish(publish_ctx, records);
    if (!published) {
      return StepFailed(*logger_, entry, kStepPublish, published.error(), failed_step);
    }
  }
  core::FaultPoint(fmt::format("{}.after-publish", fault_prefix));

  // Takes the caller's context, not the publish one, whose time may be used up.
  auto removed = accounts_->RemoveOutboxEntry(ctx, entry.AccountID, entry.ID);
  if (!removed) return StepFailed(*logger_, entry, kStepRemove, removed.error(), failed_step);
  return {};
}

}  // namespace customer::domain::settle
