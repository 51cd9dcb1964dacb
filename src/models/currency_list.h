#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/timestamp.h"

namespace customer::models {

// The name of the one list of approved currencies the service keeps.
inline constexpr std::string_view kCurrencyListName = "currency_list";

struct CurrencyList {
  std::string ID;
  std::string Name;
  std::vector<std::string> Currencies;
  bool Deleted = false;
  Timestamp CreatedAt{};
  Timestamp UpdatedAt{};
  std::optional<Timestamp> DeletedAt;

  bool operator==(const CurrencyList&) const = default;
};

// Resets the identity, the timestamps (both to `now`) and the deletion fields; the name and
// the codes stay. Returns the same record.
CurrencyList& Sanitize(CurrencyList& list, Timestamp now);
CurrencyList& Sanitize(CurrencyList& list);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const CurrencyList& l);
CurrencyList tag_invoke(const boost::json::value_to_tag<CurrencyList>&,
                        const boost::json::value& v);

}  // namespace customer::models
