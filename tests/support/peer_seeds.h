#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// The records the stand-in peers are seeded with, as the tests write them.
namespace customer::testing {

// A user of the auth stand-in: login `id`, email "<id>@example.com".
[[nodiscard]] boost::json::object SeedUser(std::string_view id);

// A verification of the verification stand-in, of an organisation.
[[nodiscard]] boost::json::object SeedVerification(std::string_view user, bool accepted,
                                                   std::string_view tax_number);

// A privilege of the catalogue stand-in: `id` counted `amount` times, at `price` each, granted
// by the service "svc-<id>".
[[nodiscard]] boost::json::object SeedPrivilege(std::string_view id, std::uint64_t price,
                                                std::uint64_t amount = 1);

// A live tariff of the catalogue stand-in.
[[nodiscard]] boost::json::object SeedTariff(std::string_view id, std::uint64_t price,
                                             boost::json::array privileges);

// Writes a seed to a fresh file of the temporary directory whose name begins with `name`.
[[nodiscard]] std::filesystem::path WriteSeedFile(std::string_view text,
                                                  std::string_view name = "seed");
[[nodiscard]] std::filesystem::path WriteSeedFile(const boost::json::object& seed,
                                                  std::string_view name = "seed");

}  // namespace customer::testing
