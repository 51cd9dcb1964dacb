/*
 * Converts tariffs and their privileges to and from JSON, and maps privilege types between text
 * and broker numbers. A tariff handles its privileges through the Privilege converters, so a
 * change to the privilege keys shows up inside tariffs as well. Writer and reader of a record must
 * use the same keys, because a key the reader does not find silently leaves the default.
 */
#include "models/tariff.h"

#include <boost/json.hpp>

#include "models/json_read.h"

namespace customer::models {

// The local static is initialised once even when several threads make the first call together. Its
// entries and those of PrivilegeBrokerTypeMap mirror each other, so a new type has to be added to
// both.
const std::map<std::int64_t, std::string_view>& PrivilegeTypeMap() {
  static const std::map<std::int64_t, std::string_view> kMap{
      {0, kPrivilegeTypeFull}, {1, kPrivilegeTypeDay}, {2, kPrivilegeTypeCount}};
  return kMap;
}

const std::map<std::string, std::int64_t, std::less<>>& PrivilegeBrokerTypeMap() {
  static const std::map<std::string, std::int64_t, std::less<>> kMap{
      {std::string(kPrivilegeTypeFull), 0},
      {std::string(kPrivilegeTypeDay), 1},
      {std::string(kPrivilegeTypeCount), 2}};
  return kMap;
}

std::string PrivilegeTypeFromBroker(std::int64_t number) {
  const auto& map = PrivilegeTypeMap();
  auto it = map.find(number);
  return it == map.end() ? std::string() : std::string(it->second);
}

std::int64_t PrivilegeTypeToBroker(std::string_view type) {
  const auto& map = PrivilegeBrokerTypeMap();
  // The map's std::less<> lets find compare a string_view directly, without building a std::string
  // for the lookup.
  auto it = map.find(type);
  return it == map.end() ? 0 : it->second;
}

// Every key is written, even for empty texts and zero amounts, unlike the tariff's price below.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Privilege& p) {
  out = boost::json::object{
      {"_id", p.ID},
      {"name", p.Name},
      {"privilegeId", p.PrivilegeID},
      {"serviceKey", p.ServiceKey},
      {"description", p.Description},
      {"amount", p.Amount},
      {"type", p.Type},
      {"value", p.Value},
      {"price", p.Price},
  };
}

Privilege tag_invoke(const boost::json::value_to_tag<Privilege>&, const boost::json::value& v) {
  const auto& o = detail::AsObject(v, "privilege");
  Privilege p;
  detail::Read(o, "_id", p.ID);
  detail::Read(o, "name", p.Name);
  detail::Read(o, "privilegeId", p.PrivilegeID);
  detail::Read(o, "serviceKey", p.ServiceKey);
  detail::Read(o, "description", p.Description);
  detail::Read(o, "amount", p.Amount);
  detail::Read(o, "type", p.Type);
  detail::Read(o, "value", p.Value);
  detail::Read(o, "price", p.Price);
  return p;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Tariff& t) {
  boost::json::object o;
  o["_id"] = t.ID;
  o["name"] = t.Name;
  // A price of 0 is left out, and the reader leaves Price at 0 when the key is absent, so the
  // value survives a round trip.
  if (t.Price != 0) o["price"] = t.Price;
  o["isCustom"] = t.IsCustom;
  // Calls the Privilege writer for each element; a tariff without privileges gets an empty array,
  // not a missing key.
  o["privileges"] = boost::json::value_from(t.Privileges);
  o["isDeleted"] = t.Deleted;
  o["createdAt"] = detail::TimestampValue(t.CreatedAt);
  o["updatedAt"] = detail::TimestampValue(t.UpdatedAt);
  if (t.DeletedAt) o["deletedAt"] = detail::TimestampValue(*t.DeletedAt);
  out = std::move(o);
}

Tariff tag_invoke(const boost::json::value_to_tag<Tariff>&, const boost::json::value& v) {
  const auto& o = detail::AsObject(v, "tariff");
  Tariff t;
  detail::Read(o, "_id", t.ID);
  detail::Read(o, "name", t.Name);
  detail::Read(o, "price", t.Price);
  detail::Read(o, "isCustom", t.IsCustom);
  // A privilege that fails to convert makes the whole tariff fail, since the exception passes
  // through.
  detail::ReadRecords(o, "privileges", t.Privileges);
  detail::Read(o, "isDeleted", t.Deleted);
  detail::Read(o, "createdAt", t.CreatedAt);
  detail::Read(o, "updatedAt", t.UpdatedAt);
  detail::Read(o, "deletedAt", t.DeletedAt);
  return t;
}

}  // namespace customer::models
