#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "broker/tariff_producer.h"
#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "storage/account_repository.h"
#include "storage/history_repository.h"

namespace customer::domain::settle {

// Where an attempt to finish an act stopped.
inline constexpr std::string_view kStepRecords = "records";
inline constexpr std::string_view kStepPublish = "publish";
inline constexpr std::string_view kStepRemove = "remove";

// Finishes what a committed money act owes, from its outbox entry: stores each history record
// under the id chosen before the act's write (already stored means done), publishes each paid
// tariff with a header naming the act and the tariff's position, then removes the entry.
// Every step may run again, by this or another instance, without doing anything twice that a
// reader could not tell apart: a record is stored once, and a repeated publication carries
// the same header as the first.
class Settler {
 public:
  // Refuses to build (std::invalid_argument) without a logger, the account store, the
  // history store or the producer.
  Settler(core::LoggerPtr logger, std::shared_ptr<storage::AccountRepository> accounts,
          std::shared_ptr<storage::HistoryRepository> histories,
          std::shared_ptr<const broker::TariffProducer> producer);

  // Runs the steps in order until one fails; `broker_wait` bounds the wait for the broker's
  // acknowledgements. On failure the error's text names the step (see the kStep names),
  // and the entry stays for a later attempt. `fault_prefix` names the crash points between
  // the steps ("<prefix>.after-records", "<prefix>.after-publish").
  [[nodiscard]] core::Status Finish(const core::Context& ctx, const storage::OutboxEntry& entry,
                                    std::chrono::milliseconds broker_wait,
                                    std::string_view fault_prefix, std::string* failed_step) const;
  // The first step alone: every history record stored (already stored counts as done).
  [[nodiscard]] core::Status StoreRecords(const core::Context& ctx,
                                          const storage::OutboxEntry& entry,
                                          std::string_view fault_prefix,
                                          std::string* failed_step) const;
  // The steps after the records: the publications acknowledged, then the entry removed.
  // Run only once StoreRecords succeeded for the entry.
  [[nodiscard]] core::Status Deliver(const core::Context& ctx, const storage::OutboxEntry& entry,
                                     std::chrono::milliseconds broker_wait,
                                     std::string_view fault_prefix, std::string* failed_step) const;

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<storage::AccountRepository> accounts_;
  std::shared_ptr<storage::HistoryRepository> histories_;
  std::shared_ptr<const broker::TariffProducer> producer_;
};

}  // namespace customer::domain::settle
