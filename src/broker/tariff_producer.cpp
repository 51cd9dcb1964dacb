/*
 * Encodes paid tariffs as protobuf messages and hands them to the shared Kafka client, one at a
 * time or as a batch. Send converts, serializes and produces in one go, while EncodeTariff stops
 * after serializing, so that its bytes can go out later through Publish, paired with an act
 * header. Both publishing paths time the client call, report it to the optional metrics, log a
 * failure and wrap the client's error as an internal error.
 */
#include "broker/tariff_producer.h"

#include <chrono>

#include "broker/tariff_transfer.h"
#include "core/refuse.h"

namespace customer::broker {

KafkaTariffProducer::KafkaTariffProducer(core::LoggerPtr logger,
                                         std::shared_ptr<KafkaClient> client, std::string topic,
                                         core::Metrics* metrics)
    : logger_(std::move(logger)),
      client_(std::move(client)),
      topic_(std::move(topic)),
      metrics_(metrics) {
  // The checks read the members because the parameters have been moved from by now.
  if (!logger_) core::RefuseToBuild("logger is nil on <NewTariffProducer>");
  if (!client_) core::RefuseToBuild("Kafka client is nil on <NewTariffProducer>");
}

core::Status KafkaTariffProducer::Send(const core::Context& ctx, const std::string& user_id,
                                       const models::Tariff& tariff) const {
  const TariffMessage message = TariffModelToProto(user_id, tariff);
  std::string value;
  if (!message.SerializeToString(&value)) {
    const auto cause = core::Error::Plain("cannot encode the tariff message");
    logger_->Error("failed to marshal tariff model on <Send> of <TariffProducer>",
                   {core::ErrorField(cause)});
    return core::Fail(core::Error::New("failed to marshal tariff", cause, core::ErrInternalError));
  }
  // The clock starts after encoding, so the reported time covers the client call alone; a steady
  // clock keeps it immune to changes of the system time.
  const auto started = std::chrono::steady_clock::now();
  auto sent = client_->Produce(ctx, topic_, value);
  if (metrics_ && sent) metrics_->KafkaProduced(std::chrono::steady_clock::now() - started);
  if (metrics_ && !sent) metrics_->KafkaProduceFailed(std::chrono::steady_clock::now() - started);
  if (!sent) {
    logger_->Error("failed to send tariff on <Send> of <TariffProducer>",
                   {core::ErrorField(sent.error())});
    return core::Fail(
        core::Error::New("failed to send tariff", sent.error(), core::ErrInternalError));
  }
  return {};
}

// A free function without a logger: a failure goes back to the caller only. It uses the same
// conversion as Send, so the two must not drift apart.
core::Result<std::string> EncodeTariff(const std::string& user_id, const models::Tariff& tariff) {
  std::string value;
  if (!TariffModelToProto(user_id, tariff).SerializeToString(&value)) {
    return core::Fail("failed to marshal tariff: cannot encode the tariff message",
                      core::ErrInternalError);
  }
  return value;
}

core::Status KafkaTariffProducer::Publish(const core::Context& ctx,
                                          const std::vector<Publication>& records) const {
  // Nothing to publish counts as success, without a client call or a metrics sample.
  if (records.empty()) return {};
  std::vector<KafkaClient::Record> produced;
  produced.reserve(records.size());
  for (const auto& record : records) {
    // Value and act are copied, since the caller keeps its records. The topic is given once for
    // the whole batch, not per record.
    produced.push_back({.value = record.Value, .headers = {{kActHeader, record.Act}}});
  }
  const auto started = std::chrono::steady_clock::now();
  auto sent = client_->ProduceAll(ctx, topic_, produced);
  // The batch is measured as a whole: three records give one sample, not three, and a failure is
  // likewise counted once.
  if (metrics_ && sent) metrics_->KafkaProduced(std::chrono::steady_clock::now() - started);
  if (metrics_ && !sent) metrics_->KafkaProduceFailed(std::chrono::steady_clock::now() - started);
  if (!sent) {
    logger_->Error("failed to send tariffs on <Publish> of <TariffProducer>",
                   {core::ErrorField(sent.error()), {"records", records.size()}});
    return core::Fail(
        core::Error::New("failed to send tariffs", sent.error(), core::ErrInternalError));
  }
  return {};
}

std::shared_ptr<TariffProducer> NewTariffProducer(core::LoggerPtr logger,
                                                  std::shared_ptr<KafkaClient> client,
                                                  std::string topic, core::Metrics* metrics) {
  return std::make_shared<KafkaTariffProducer>(std::move(logger), std::move(client),
                                               std::move(topic), metrics);
}

}  // namespace customer::broker
