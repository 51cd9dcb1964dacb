/*
 * Turns waiting tariff records into one flat list of privileges. Each call takes a bounded batch
 * of raw values from the shared Kafka client, parses each as a protobuf message and lets the
 * transfer conversion build the model privileges. The user id inside a message is dropped on the
 * way. Errors end in the log and never reach the caller.
 */
#include "broker/tariff_consumer.h"

#include <fmt/format.h>

#include "broker/tariff_transfer.h"
#include "core/refuse.h"

namespace customer::broker {
namespace {

// Records taken by one call at most, so a long backlog never lands in memory at once.
constexpr std::size_t kMaxRecordsPerFetch = 10000;

}  // namespace

KafkaTariffConsumer::KafkaTariffConsumer(core::LoggerPtr logger,
                                         std::shared_ptr<KafkaClient> client)
    : logger_(std::move(logger)), client_(std::move(client)) {
  if (!logger_) core::RefuseToBuild("logger is nil on <NewTariffConsumer>");
  if (!client_) core::RefuseToBuild("Kafka client is nil on <NewTariffConsumer>");
}

std::vector<models::Privilege> KafkaTariffConsumer::FetchPrivileges(
    const core::Context& ctx) const {
  // An empty result is ambiguous by design of the signature: the fetch may have failed, or no
  // record yielded a privilege.
  std::vector<models::Privilege> privileges;
  auto records = client_->Fetch(ctx, kMaxRecordsPerFetch);
  if (!records) {
    logger_->Error("failed to fetch records on <FetchPrivileges> of <TariffConsumer>",
                   {core::ErrorField(records.error())});
    return privileges;
  }
  for (const auto& value : *records) {
    TariffMessage message;
    if (!message.ParseFromString(value)) {
      logger_->Error(fmt::format("error decoding message: {}\n",
                                 "cannot parse the record as a tariff message"));
      // One undecodable record costs only its own privileges; the rest of the batch is still
      // converted.
      continue;
    }
    // The decoded vector lives for this iteration only, so its strings are moved into the result.
    auto decoded = PrivilegeArrayProtoToModel(message.privileges());
    privileges.insert(privileges.end(), std::make_move_iterator(decoded.begin()),
                      std::make_move_iterator(decoded.end()));
  }
  return privileges;
}

std::shared_ptr<TariffConsumer> NewTariffConsumer(core::LoggerPtr logger,
                                                  std::shared_ptr<KafkaClient> client) {
  return std::make_shared<KafkaTariffConsumer>(std::move(logger), std::move(client));
}

}  // namespace customer::broker
