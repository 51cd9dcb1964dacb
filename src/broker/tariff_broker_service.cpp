/*
 * Passes tariffs to a producer and reads privileges from a consumer, logging each failed send. A
 * batch goes through the single send once per tariff, in parallel, so both paths share the same
 * null check and logging. Failures in a batch are gathered under a mutex into one list, which is
 * returned once all the threads have been joined.
 */
#include "broker/tariff_broker_service.h"

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/refuse.h"

namespace customer::broker {

TariffBrokerServiceImpl::TariffBrokerServiceImpl(core::LoggerPtr logger,
                                                 std::shared_ptr<TariffConsumer> consumer,
                                                 std::shared_ptr<TariffProducer> producer)
    : logger_(std::move(logger)), consumer_(std::move(consumer)), producer_(std::move(producer)) {
  // The checks read the members, because the parameters have already been moved from and would be
  // null here.
  if (!logger_) core::RefuseToBuild("logger is nil on <NewTariffBrokerService>");
  if (!consumer_) core::RefuseToBuild("Consumer is nil on <NewTariffBrokerService>");
  if (!producer_) core::RefuseToBuild("Producer is nil on <NewTariffBrokerService>");
}

core::Status TariffBrokerServiceImpl::Send(const core::Context& ctx, const std::string& user_id,
                                           const models::Tariff* tariff) const {
  // This must come before the dereference below. Calls from SendMany never trip it, since they
  // pass addresses of list elements.
  if (tariff == nullptr) {
    logger_->Error("tarif is nil on <Send> of <TariffBrokerService>");
    return core::Fail("tariff is nil", core::ErrInvalidArgs);
  }
  if (auto sent = producer_->Send(ctx, user_id, *tariff); !sent) {
    logger_->Error("failed to send tariff on <Send> of <TariffBrokerService>",
                   {core::ErrorField(sent.error())});
    return sent;
  }
  return {};
}

// An empty result means every send succeeded, or that the list was empty. Errors stand in the
// order they were recorded, not that of the tariffs, and carry no index.
std::vector<core::Error> TariffBrokerServiceImpl::SendMany(
    const core::Context& ctx, const std::string& user_id,
    const std::vector<models::Tariff>& tariffs) const {
  // Both are declared outside the inner block so that they outlive the tasks, and the list is
  // returned only after the join.
  std::mutex mutex;
  std::vector<core::Error> errors;
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(tariffs.size());
    const auto record = [&mutex, &errors](core::Error error) {
      std::lock_guard lock(mutex);
      errors.push_back(std::move(error));
    };
    // The last tariff is sent on the calling thread, which would otherwise only wait: one
    // thread fewer to start per checkout, and the sends still overlap.
    const std::size_t spawned = tariffs.empty() ? 0 : tariffs.size() - 1;
    // The tasks log under the trace of the request, as its own thread does.
    const core::TraceContext* trace = core::TraceOf(ctx);
    // With three tariffs, indexes 0 and 1 get threads and index 2 is sent below; with one, no
    // thread starts.
    for (std::size_t i = 0; i < spawned; ++i) {
      const auto& tariff = tariffs[i];
      try {
        // By reference: every task is joined before the list can go.
        tasks.emplace_back([this, &ctx, &user_id, &record, &tariff, trace] {
          std::optional<core::TraceScope> scope;
          if (trace != nullptr) scope.emplace(*trace);
          if (auto sent = Send(ctx, user_id, &tariff); !sent) record(sent.error());
        });
      } catch (const std::system_error& e) {
        logger_->Error("failed to start a send task on <SendMany> of <TariffBrokerService>",
                       {core::ErrorField(e.what())});
        // This tariff never reached Send, so its failure is logged and recorded here, and the loop
        // goes on to the next.
        record(core::Error::New(std::string("failed to send tariff: ") + e.what(),
                                core::ErrInternalError));
      }
    }
    if (!tariffs.empty()) {
      if (auto sent = Send(ctx, user_id, &tariffs.back()); !sent) record(sent.error());
    }
    // Leaving the scope joins every task.
  }
  return errors;
}

std::vector<models::Privilege> TariffBrokerServiceImpl::Read(const core::Context& ctx) const {
  return consumer_->FetchPrivileges(ctx);
}

std::shared_ptr<TariffBrokerService> NewTariffBrokerService(
    core::LoggerPtr logger, std::shared_ptr<TariffConsumer> consumer,
    std::shared_ptr<TariffProducer> producer) {
  return std::make_shared<TariffBrokerServiceImpl>(std::move(logger), std::move(consumer),
                                                   std::move(producer));
}

}  // namespace customer::broker
