/*
 * Reads the catalogue, currency, discount and payment sections of the seed into a Seed.
 * ParseMoneySection picks the section by name, has Section check its shape and keys, and passes
 * the object to the reader for that section. The first problem stops the reading with an error
 * that names the place, and entries stored before it stay in the Seed, so a caller should drop the
 * Seed on failure. A missing list or setting is no error and leaves the Seed's default.
 */
#include <fmt/format.h>

#include <boost/json.hpp>
#include <limits>

#include "models/json.h"
#include "models/tariff.h"
#include "seed.h"

namespace customer::sandbox {
namespace {

core::Error SeedError(std::string text) { return core::Error::Plain(std::move(text)); }

// The section as an object whose keys are all among `known`.
core::Result<const boost::json::object*> Section(const boost::json::value& section,
                                                 std::string_view name,
                                                 std::initializer_list<std::string_view> known) {
  if (!section.is_object()) {
    return core::Fail(SeedError(fmt::format("section \"{}\" is not an object", name)));
  }
  // Refusing unknown keys turns a misspelling into an error: "tarifs" would otherwise look like a
  // catalogue without tariffs.
  for (const auto& [key, value] : section.get_object()) {
    if (std::ranges::find(known, std::string_view(key)) == known.end()) {
      return core::Fail(SeedError(
          fmt::format("section \"{}\" has an unknown key \"{}\"", name, std::string_view(key))));
    }
  }
  // Points into the caller's value, which has to outlive the result.
  return &section.get_object();
}

// Indexes the catalogue's tariffs by "_id" and reports a bad one by its position, counted from 0.
core::Status Tariffs(const boost::json::object& section, Seed& seed) {
  const auto* list = section.if_contains("tariffs");
  if (list == nullptr) return {};
  if (!list->is_array()) return core::Fail(SeedError("\"catalogue.tariffs\" is not an array"));
  for (std::size_t i = 0; i < list->get_array().size(); ++i) {
    const auto& record = list->get_array()[i];
    // The decoded tariff serves only as a test and is dropped; the record's own JSON is what gets
    // stored.
    if (auto decoded = models::FromJSON<models::Tariff>(record); !decoded) {
      return core::Fail(SeedError(
          fmt::format("catalogue.tariffs[{}] cannot be read: {}", i, decoded.error().Text())));
    }
    const auto* id = record.get_object().if_contains("_id");
    if (id == nullptr || !id->is_string() || id->get_string().empty()) {
      return core::Fail(
          SeedError(fmt::format("catalogue.tariffs[{}] needs a non-empty \"_id\"", i)));
    }
    // emplace leaves an existing entry alone and reports false, so the second of two records with
    // "_id" "a" fails as catalogue.tariffs[1] instead of replacing the first.
    if (!seed.tariffs.emplace(std::string(id->get_string()), record.get_object()).second) {
      return core::Fail(SeedError(fmt::format("catalogue.tariffs[{}] repeats \"_id\" \"{}\"", i,
                                              std::string_view(id->get_string()))));
    }
  }
  return {};
}

core::Status Rates(const boost::json::object& section, Seed& seed) {
  const auto* rates = section.if_contains("rates");
  if (rates == nullptr) return {};
  if (!rates->is_object()) return core::Fail(SeedError("\"currency.rates\" is not an object"));
  for (const auto& [code, rate] : rates->get_object()) {
    // The parser stores a number as int64 only when it is written as an integer that fits. So 90
    // passes, while 90.0 and 1.5 are doubles and fail, as do 0, negative numbers and anything
    // above the int64 range.
    if (!rate.is_int64() || rate.get_int64() <= 0) {
      return core::Fail(SeedError(
          fmt::format("currency.rates.{} must be a positive integer", std::string_view(code))));
    }
    seed.rates.emplace(std::string(code), rate.get_int64());
  }
  return {};
}

// Appends the rules in the order written. Two rules with the same "userType" are both kept, and
// extra keys inside a rule are not refused.
core::Status Rules(const boost::json::object& section, Seed& seed) {
  const auto* rules = section.if_contains("rules");
  if (rules == nullptr) return {};
  if (!rules->is_array()) return core::Fail(SeedError("\"discount.rules\" is not an array"));
  for (std::size_t i = 0; i < rules->get_array().size(); ++i) {
    // if_object gives null for an entry that is not an object. Both lookups then stay null too, so
    // one test and one message cover a wrong entry, a missing key and a wrong type.
    const auto* rule = rules->get_array()[i].if_object();
    const auto* type = rule != nullptr ? rule->if_contains("userType") : nullptr;
    const auto* percent = rule != nullptr ? rule->if_contains("percent") : nullptr;
    if (type == nullptr || !type->is_string() || percent == nullptr || !percent->is_int64() ||
        percent->get_int64() < 0 || percent->get_int64() > 100) {
      return core::Fail(SeedError(fmt::format(
          "discount.rules[{}] needs a text \"userType\" and a \"percent\" from 0 to 100", i)));
    }
    // The range test above makes the narrowing cast exact.
    seed.discount_rules.push_back(DiscountRule{std::string(type->get_string()),
                                               static_cast<std::uint32_t>(percent->get_int64())});
  }
  return {};
}

// Overrides only the settings that are present. With {"callback": {"outcome": "success"}} the
// delay stays at its default of 1000 ms and the link base is unchanged.
core::Status Payment(const boost::json::object& section, Seed& seed) {
  if (const auto* base = section.if_contains("linkBase")) {
    if (!base->is_string()) return core::Fail(SeedError("\"payment.linkBase\" is not a text"));
    seed.payment.LinkBase = base->get_string();
  }
  const auto* callback = section.if_contains("callback");
  if (callback == nullptr) return {};
  // The dotted name goes into the error texts, so an unknown key is reported for
  // "payment.callback" and not for the outer section.
  auto object = Section(*callback, "payment.callback", {"outcome", "delayMs"});
  if (!object) return core::Fail(object.error());
  if (const auto* outcome = (*object)->if_contains("outcome")) {
    if (!outcome->is_string() ||
        (outcome->get_string() != "success" && outcome->get_string() != "failure" &&
         outcome->get_string() != "none")) {
      return core::Fail(
          SeedError("\"payment.callback.outcome\" must be \"success\", \"failure\" or \"none\""));
    }
    seed.payment.Outcome = outcome->get_string();
  }
  if (const auto* delay = (*object)->if_contains("delayMs")) {
    // The upper limit of 600000 ms is ten minutes, and it fits the 32-bit field.
    if (!delay->is_int64() || delay->get_int64() < 0 || delay->get_int64() > 600000) {
      return core::Fail(SeedError("\"payment.callback.delayMs\" must be from 0 to 600000"));
    }
    seed.payment.DelayMs = static_cast<std::uint32_t>(delay->get_int64());
  }
  return {};
}

}  // namespace

core::Status ParseMoneySection(std::string_view name, const boost::json::value& section,
                               Seed& seed) {
  if (name == "catalogue") {
    auto object = Section(section, name, {"tariffs"});
    if (!object) return core::Fail(object.error());
    return Tariffs(**object, seed);
  }
  if (name == "currency") {
    auto object = Section(section, name, {"rates"});
    if (!object) return core::Fail(object.error());
    return Rates(**object, seed);
  }
  if (name == "discount") {
    auto object = Section(section, name, {"rules"});
    if (!object) return core::Fail(object.error());
    return Rules(**object, seed);
  }
  // Any name not matched above is read as "payment". The caller must therefore pass only the four
  // names, and a new section needs its own branch before this point.
  auto object = Section(section, name, {"linkBase", "callback"});
  if (!object) return core::Fail(object.error());
  return Payment(**object, seed);
}

}  // namespace customer::sandbox
