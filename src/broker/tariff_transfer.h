#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <string>
#include <vector>

#include "broker/tariff.pb.h"
#include "models/tariff.h"

// Conversions between tariff records and the messages of the tariff topic.
namespace customer::broker {

// The wire messages live in the package "broker" of the topic's schema.
using TariffMessage = ::broker::TariffMessage;
using PrivilegeMessage = ::broker::PrivilegeMessage;
using PrivilegeType = ::broker::PrivilegeType;

// The record value of one paid tariff: the user id and each privilege's id, service key,
// type number, value and amount, in the tariff's order; nothing else of the tariff travels.
[[nodiscard]] TariffMessage TariffModelToProto(const std::string& user_id,
                                               const models::Tariff& tariff);

// The privileges of a decoded record: id, service key, value and amount as they came, the
// type as its text (an unknown number gives the empty text); every other field empty.
[[nodiscard]] std::vector<models::Privilege> PrivilegeArrayProtoToModel(
    const google::protobuf::RepeatedPtrField<PrivilegeMessage>& privileges);

}  // namespace customer::broker
