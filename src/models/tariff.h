#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/timestamp.h"

namespace customer::models {

// What a privilege grants: full access, a number of days or a quantity. Peers may send any
// text, so the type is kept as text and the known values are constants.
using PrivilegeType = std::string;
inline constexpr std::string_view kPrivilegeTypeFull = "full";
inline constexpr std::string_view kPrivilegeTypeDay = "day";
inline constexpr std::string_view kPrivilegeTypeCount = "count";

// Number of the broker message to privilege type text, and back. Built on first use and
// only read afterwards.
[[nodiscard]] const std::map<std::int64_t, std::string_view>& PrivilegeTypeMap();
[[nodiscard]] const std::map<std::string, std::int64_t, std::less<>>& PrivilegeBrokerTypeMap();
// The lookups with their fall-backs: an unknown number gives the empty text, an unknown
// text gives 0.
[[nodiscard]] std::string PrivilegeTypeFromBroker(std::int64_t number);
[[nodiscard]] std::int64_t PrivilegeTypeToBroker(std::string_view type);

struct Privilege {
  std::string ID;
  std::string Name;
  std::string PrivilegeID;
  std::string ServiceKey;
  std::string Description;
  std::uint64_t Amount = 0;
  PrivilegeType Type;
  std::string Value;
  std::uint64_t Price = 0;

  bool operator==(const Privilege&) const = default;
};

struct Tariff {
  std::string ID;
  std::string Name;
  // 0 means the price is the sum of the privileges' price times amount.
  std::uint64_t Price = 0;
  bool IsCustom = false;
  std::vector<Privilege> Privileges;
  bool Deleted = false;
  Timestamp CreatedAt{};
  Timestamp UpdatedAt{};
  std::optional<Timestamp> DeletedAt;

  bool operator==(const Tariff&) const = default;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Privilege& p);
Privilege tag_invoke(const boost::json::value_to_tag<Privilege>&, const boost::json::value& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Tariff& t);
Tariff tag_invoke(const boost::json::value_to_tag<Tariff>&, const boost::json::value& v);

}  // namespace customer::models
