/*
 * Copies tariffs into protobuf messages for the topic and privileges back out of them, field by
 * field. A field added to the schema travels only once it is copied in both directions here.
 */
#include "broker/tariff_transfer.h"

namespace customer::broker {

TariffMessage TariffModelToProto(const std::string& user_id, const models::Tariff& tariff) {
  TariffMessage message;
  message.set_userid(user_id);
  message.mutable_privileges()->Reserve(static_cast<int>(tariff.Privileges.size()));
  for (const auto& privilege : tariff.Privileges) {
    auto* out = message.add_privileges();
    out->set_privilegeid(privilege.PrivilegeID);
    out->set_servicekey(privilege.ServiceKey);
    // The model's type is mapped to its broker value first, then cast to the generated enum; the
    // reverse mapping is applied on reading.
    out->set_type(static_cast<PrivilegeType>(models::PrivilegeTypeToBroker(privilege.Type)));
    out->set_value(privilege.Value);
    out->set_amount(privilege.Amount);
  }
  return message;
}

std::vector<models::Privilege> PrivilegeArrayProtoToModel(
    const google::protobuf::RepeatedPtrField<PrivilegeMessage>& privileges) {
  std::vector<models::Privilege> out;
  out.reserve(static_cast<std::size_t>(privileges.size()));
  for (const auto& privilege : privileges) {
    models::Privilege model;
    model.PrivilegeID = privilege.privilegeid();
    model.ServiceKey = privilege.servicekey();
    model.Type = models::PrivilegeTypeFromBroker(privilege.type());
    model.Value = privilege.value();
    model.Amount = privilege.amount();
    // The model is rebuilt on each pass, so moving it out leaves nothing stale behind.
    out.push_back(std::move(model));
  }
  return out;
}

}  // namespace customer::broker
