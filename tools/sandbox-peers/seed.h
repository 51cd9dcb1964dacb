#pragma once

#include <boost/json/object.hpp>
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
//     "templategen":  {"failures": [{"name": <tariff name>, "status": N, "message": "..."}]}
//   }
//
// Records are written in the peers' own JSON form and served exactly as written; each is
// checked against the record the service decodes, so a seed the service cannot read fails
// at start. Sections of peers that are not served yet ("catalogue", "currency",
// "discount", "payment") are accepted and reported; any other key is an error.
struct Seed {
  // Users by "_id".
  std::map<std::string, boost::json::object> users;
  // Verifications by "userID".
  std::map<std::string, boost::json::object> verifications;
  // Documents the generator refuses, by tariff name.
  std::map<std::string, TemplategenPeer::Failure> templategen_failures;
  // Sections present in the file that no peer serves yet.
  std::vector<std::string> unserved_sections;
};

[[nodiscard]] core::Result<Seed> ParseSeed(std::string_view text);
[[nodiscard]] core::Result<Seed> LoadSeed(const std::filesystem::path& path);

}  // namespace customer::sandbox
