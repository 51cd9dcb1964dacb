/*
 * Builds JSON documents for users, verifications, privileges and tariffs and writes seeds to
 * temporary files. Related documents join through the arguments: a verification carries its user's
 * id, and a tariff embeds the privilege objects given to it. Fixed timestamps and derived fields
 * make the same arguments yield the same document.
 */
#include "support/peer_seeds.h"

#include <fstream>

#include "support/test_env.h"

namespace customer::testing {

boost::json::object SeedUser(std::string_view id) {
  return {{"_id", id},
          {"login", id},
          {"email", std::string(id) + "@example.com"},
          {"phoneNumber", "+70000000000"},
          {"isDeleted", false},
          {"createdAt", "2024-01-01T00:00:00Z"},
          {"updatedAt", "2024-01-01T00:00:00Z"}};
}

boost::json::object SeedVerification(std::string_view user, bool accepted,
                                     std::string_view tax_number) {
  return {{"_id", "v-" + std::string(user)},
          {"userID", user},
          {"accepted", accepted},
          {"status", "org"},
          {"updated_at", "2024-01-02T00:00:00Z"},
          {"comment", ""},
          {"files", boost::json::array{}},
          {"taxnumber", tax_number}};
}

// One id fills several fields: calls gives _id p-calls, privilegeId calls and serviceKey
// svc-calls.
boost::json::object SeedPrivilege(std::string_view id, std::uint64_t price, std::uint64_t amount) {
  const std::string name(id);
  return {{"_id", "p-" + name},  {"name", name},
          {"privilegeId", name}, {"serviceKey", "svc-" + name},
          {"description", name}, {"amount", amount},
          {"type", "count"},     {"value", "1"},
          {"price", price}};
}

boost::json::object SeedTariff(std::string_view id, std::uint64_t price,
                               boost::json::array privileges) {
  return {{"_id", id},
          {"name", "tariff " + std::string(id)},
          {"price", price},
          {"isCustom", false},
          {"privileges", std::move(privileges)},
          {"isDeleted", false},
          {"createdAt", "2024-01-10T00:00:00Z"},
          {"updatedAt", "2024-01-10T00:00:00Z"}};
}

std::filesystem::path WriteSeedFile(std::string_view text, std::string_view name) {
  // The unique name keeps the files of different tests apart; the file is not removed here.
  const auto path =
      std::filesystem::temp_directory_path() / (UniqueName(std::string(name)) + ".json");
  // The temporary stream closes at the end of this statement, so the text is flushed before the
  // path is returned.
  std::ofstream(path) << text;
  return path;
}

std::filesystem::path WriteSeedFile(const boost::json::object& seed, std::string_view name) {
  return WriteSeedFile(boost::json::serialize(seed), name);
}

}  // namespace customer::testing
