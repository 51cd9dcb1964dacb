/*
 * Turns the seed file into the Seed that the peers are built from. LoadSeed reads the whole file
 * and gives the text to ParseSeed, which walks the top-level sections and sends each to its
 * reader: List and then Index or ReadFailures, or ParseMoneySection for the money peers. The first
 * error ends the parse, and the half-filled Seed is dropped with it.
 */
#include "seed.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "models/json.h"
#include "models/user.h"
#include "models/verification.h"

namespace customer::sandbox {
namespace {

constexpr std::array<std::string_view, 0> kUnservedSections{};
// Must agree with the branches of ParseMoneySection: a name added here without a branch there
// would be read as a payment section.
constexpr std::array<std::string_view, 4> kMoneySections = {"catalogue", "currency", "discount",
                                                            "payment"};

core::Error SeedError(std::string text) { return core::Error::Plain(std::move(text)); }

// The list under `key` of a section; a missing list is empty.
core::Result<const boost::json::array*> List(const boost::json::value& section,
                                             std::string_view section_name, std::string_view key) {
  // Static because a pointer to it is returned and has to stay valid after the call. In the other
  // case the pointer leads into the parsed document, which ParseSeed keeps until it returns.
  static const boost::json::array kEmpty;
  if (!section.is_object()) {
    return core::Fail(SeedError(fmt::format("section \"{}\" is not an object", section_name)));
  }
  for (const auto& [name, value] : section.get_object()) {
    // Only the one list is allowed in such a section, so "user" in place of "users" is an error
    // and does not pass for an empty list.
    if (name != key) {
      return core::Fail(
          SeedError(fmt::format("section \"{}\" has an unknown key \"{}\"", section_name, name)));
    }
  }
  const auto* list = section.get_object().if_contains(key);
  if (list == nullptr) return &kEmpty;
  if (!list->is_array()) {
    return core::Fail(SeedError(fmt::format("\"{}.{}\" is not an array", section_name, key)));
  }
  return &list->get_array();
}

// Checks each record against the service's own decoding and indexes it by `id_key`.
template <typename Record>
core::Status Index(const boost::json::array& records, std::string_view where,
                   std::string_view id_key, std::map<std::string, boost::json::object>& out) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    // Has to come first: get_object below requires that the value is an object.
    if (!record.is_object()) {
      return core::Fail(SeedError(fmt::format("{}[{}] is not an object", where, i)));
    }
    // Only the success of the decoding matters here. The map receives the original JSON, including
    // fields that the decoded type may not have.
    if (auto decoded = models::FromJSON<Record>(record); !decoded) {
      return core::Fail(
          SeedError(fmt::format("{}[{}] cannot be read: {}", where, i, decoded.error().Text())));
    }
    const auto* id = record.get_object().if_contains(id_key);
    if (id == nullptr || !id->is_string() || id->get_string().empty()) {
      return core::Fail(
          SeedError(fmt::format("{}[{}] needs a non-empty \"{}\"", where, i, id_key)));
    }
    const std::string key(id->get_string());
    // A repeated id is an error and not a replacement. As verifications are indexed by "userID",
    // the seed can hold one per user.
    if (!out.emplace(key, record.get_object()).second) {
      return core::Fail(
          SeedError(fmt::format("{}[{}] repeats \"{}\" \"{}\"", where, i, id_key, key)));
    }
  }
  return {};
}

// Reads the failures by name. Unlike Index, it assigns through operator[], so when a name occurs
// twice the later entry wins.
core::Status ReadFailures(const boost::json::array& list,
                          std::map<std::string, TemplategenPeer::Failure>& out) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto* failure = list[i].if_object();
    const auto* name = failure ? failure->if_contains("name") : nullptr;
    const auto* status = failure ? failure->if_contains("status") : nullptr;
    const auto* message = failure ? failure->if_contains("message") : nullptr;
    // The pointers are null for an entry that is not an object, so the first test catches that
    // case too. The status must be an HTTP error code: 400 and 599 pass, 200 and 600 do not. The
    // message may be missing, but if present it must be a string.
    if (name == nullptr || !name->is_string() || status == nullptr || !status->is_int64() ||
        status->get_int64() < 400 || status->get_int64() > 599 ||
        (message != nullptr && !message->is_string())) {
      return core::Fail(SeedError(fmt::format(
          "templategen.failures[{}] needs a \"name\", a \"status\" from 400 to 599 and an "
          "optional \"message\"",
          i)));
    }
    out[std::string(name->get_string())] = TemplategenPeer::Failure{
        static_cast<unsigned>(status->get_int64()),
        message ? std::string(message->get_string()) : std::string("document generation failed")};
  }
  return {};
}

}  // namespace

core::Result<Seed> ParseSeed(std::string_view text) {
  boost::system::error_code ec;
  // With the error code overload, malformed text comes back as an error and not as an exception.
  // Text after the first JSON value is malformed too.
  const auto root = boost::json::parse(text, ec);
  if (ec) return core::Fail(SeedError(fmt::format("not JSON: {}", ec.message())));
  if (!root.is_object()) return core::Fail(SeedError("the seed is not a JSON object"));

  // Sections may be left out. The seed {} is valid and gives empty maps and the default payment
  // settings.
  Seed seed;
  for (const auto& [name, section] : root.get_object()) {
    if (name == "auth") {
      auto users = List(section, "auth", "users");
      if (!users) return core::Fail(users.error());
      // Both pointer and result are unwrapped here: the first star opens the Result, the second
      // follows the pointer to the array.
      if (auto ok = Index<models::User>(**users, "auth.users", "_id", seed.users); !ok) {
        return core::Fail(ok.error());
      }
    } else if (name == "verification") {
      auto verifications = List(section, "verification", "verifications");
      if (!verifications) return core::Fail(verifications.error());
      if (auto ok = Index<models::Verification>(**verifications, "verification.verifications",
                                                "userID", seed.verifications);
          !ok) {
        return core::Fail(ok.error());
      }
    } else if (std::ranges::find(kMoneySections, std::string_view(name)) != kMoneySections.end()) {
      if (auto ok = ParseMoneySection(name, section, seed); !ok) return core::Fail(ok.error());
    } else if (name == "templategen") {
      auto failures = List(section, "templategen", "failures");
      if (!failures) return core::Fail(failures.error());
      if (auto ok = ReadFailures(**failures, seed.templategen_failures); !ok) {
        return core::Fail(ok.error());
      }
    } else if (std::ranges::find(kUnservedSections, std::string_view(name)) !=
               kUnservedSections.end()) {
      seed.unserved_sections.emplace_back(name);
    } else {
      // Reached for misspelt names, and also for "control": that peer takes a port on the command
      // line but has no section in the seed.
      return core::Fail(SeedError(fmt::format("unknown section \"{}\"", std::string_view(name))));
    }
  }
  return seed;
}

// Opens the file in binary mode so the bytes reach the parser unchanged. An empty file opens
// normally and then fails in ParseSeed as not being JSON.
core::Result<Seed> LoadSeed(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return core::Fail(SeedError(fmt::format("cannot open {}", path.string())));
  std::ostringstream text;
  text << file.rdbuf();
  auto seed = ParseSeed(text.str());
  // The path is added here because ParseSeed sees only text and cannot tell which file was wrong.
  if (!seed) return core::Fail(seed.error().Wrap(path.string()));
  return seed;
}

}  // namespace customer::sandbox
