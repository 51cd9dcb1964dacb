#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "models/any_value.h"
#include "models/tariff.h"
#include "models/timestamp.h"

namespace customer::models {

// Kind of the history record written for a paid cart.
inline constexpr std::string_view kHistoryKeyPayCart = "payCart";
// Kind of the history record written for a wallet top-up.
inline constexpr std::string_view kHistoryKeyReplenishWallet = "replenishWallet";

// One event in a user's history. RawDetails depends on Key: a document for a paid cart
// (see PayCartRawDetails), a text for every other kind.
struct History {
  std::string ID;
  std::string UserID;
  std::string Comment;
  std::string Key;
  AnyValue RawDetails;
  bool Deleted = false;
  Timestamp CreatedAt{};
  Timestamp UpdatedAt{};
  std::optional<Timestamp> DeletedAt;

  bool operator==(const History&) const = default;
};

// The details of a paid cart as the accounting report reads them.
struct RawDetails {
  std::vector<Tariff> Tariffs;
  std::int64_t Price = 0;

  bool operator==(const RawDetails&) const = default;
};

// A "payCart" history record read for the accounting report.
struct ReportHistory {
  std::string ID;
  std::string UserID;
  std::string Comment;
  std::string Key;
  ::customer::models::RawDetails RawDetails;
  bool Deleted = false;
  Timestamp CreatedAt{};
  Timestamp UpdatedAt{};
  std::optional<Timestamp> DeletedAt;

  bool operator==(const ReportHistory&) const = default;
};

// One distinct tariff id of a user's recent purchases.
struct TariffID {
  std::string ID;

  bool operator==(const TariffID&) const = default;
};

// The stored details of a paid cart: a document with "tariffs" (each tariff and privilege
// under the lower-cased names of its fields) and "price". Fails when an unsigned amount or
// price of a tariff does not fit the signed 64-bit integer it is stored as.
[[nodiscard]] core::Result<AnyValue> PayCartRawDetails(const std::vector<Tariff>& tariffs,
                                                       std::int64_t price);

// Resets the identity, the timestamps (both to `now`) and the deletion fields; the content
// stays. Returns the same record.
History& Sanitize(History& history, Timestamp now);
History& Sanitize(History& history);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const History& h);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const RawDetails& d);
RawDetails tag_invoke(const boost::json::value_to_tag<RawDetails>&, const boost::json::value& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const ReportHistory& h);
ReportHistory tag_invoke(const boost::json::value_to_tag<ReportHistory>&,
                         const boost::json::value& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const TariffID& t);
TariffID tag_invoke(const boost::json::value_to_tag<TariffID>&, const boost::json::value& v);

}  // namespace customer::models
