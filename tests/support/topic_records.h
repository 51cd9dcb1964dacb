#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "broker/kafka_client.h"

namespace customer::testing {

// Every record on `topic` of the test broker, from its start. Records come in batches, so the
// topic counts as read once no batch has arrived for `quiet`.
[[nodiscard]] std::vector<broker::KafkaClient::Record> ReadTopic(
    const std::string& topic, std::chrono::milliseconds quiet = std::chrono::seconds(3));

// The record's "act" header (which money act and which of its tariffs), empty without one.
[[nodiscard]] std::string ActOf(const broker::KafkaClient::Record& record);

}  // namespace customer::testing
