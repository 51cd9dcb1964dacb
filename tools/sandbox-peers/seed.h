#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "templategen_peer.h"

namespace customer::sandbox {

// What the stand-in peers answer with. The seed file is one JSON object with a section per
// peer, named as on the command line:
//
//   {
//     "auth":         {"users": [<User>, ...]},
//     "verification": {"verifications": [<Verification>, ...]},
//     "catalogue":    {"tariffs": [<Tariff>, ...]},
//     "currency":     {"rates": {"RUB": 1, "USD": 90}},
//     "discount":     {"rules": [{"userType": "org", "percent": 10}]},
//     "payment":      {"linkBase": "...", "callback": {"outcome": "success", "delayMs": 1500}}
//     "templategen":  {"failures": [{"name": <tariff name>, "status": N, "message": "..."}]}
//   }
//
// Records are written in the peers' own JSON form and served exactly as written; each is
// checked against the record the service decodes, so a seed the service cannot read fails
// at start. Any key other than the peers' sections is an error.
// A percentage off the cart for customers of one account status.
struct DiscountRule {
  std::string UserType;
  std::uint32_t Percent = 0;
};

// How the payment gateway stand-in answers and reports payments back on its own.
struct PaymentSettings {
  std::string LinkBase = "https://pay.sandbox.local/pay/";
  std::string Outcome = "none";  // reported by itself after DelayMs: "success", "failure", "none"
  std::uint32_t DelayMs = 1000;
};

struct Seed {
  // Users by "_id".
  std::map<std::string, boost::json::object> users;
  // Verifications by "userID".
  std::map<std::string, boost::json::object> verifications;
  // Tariffs of the catalogue by "_id".
  std::map<std::string, boost::json::object> tariffs;
  // The converter's rates: the worth of one minor unit of each currency, in kopecks.
  std::map<std::string, std::int64_t> rates;
  std::vector<DiscountRule> discount_rules;
  PaymentSettings payment;
  // Documents the generator refuses, by tariff name.
  std::map<std::string, TemplategenPeer::Failure> templategen_failures;
  // Sections present in the file that no peer serves yet.
  std::vector<std::string> unserved_sections;
};

// Reads the sections of the money peers: "catalogue" {"tariffs": [<Tariff>]}, "currency"
// {"rates": {"<code>": <kopecks per minor unit>}}, "discount" {"rules": [{"userType", "percent"}]}
// and "payment" {"linkBase", "callback": {"outcome", "delayMs"}}.
[[nodiscard]] core::Status ParseMoneySection(std::string_view name,
                                             const boost::json::value& section, Seed& seed);

[[nodiscard]] core::Result<Seed> ParseSeed(std::string_view text);
[[nodiscard]] core::Result<Seed> LoadSeed(const std::filesystem::path& path);

}  // namespace customer::sandbox
