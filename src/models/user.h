#pragma once

#include <boost/json/fwd.hpp>
#include <optional>
#include <string>

#include "models/timestamp.h"

namespace customer::models {

// A platform user as the auth service describes it.
struct User {
  std::string ID;                      // "_id"
  std::string Login;                   // "login"
  std::string Email;                   // "email"
  std::string PhoneNumber;             // "phoneNumber"
  bool IsDeleted = false;              // "isDeleted"
  Timestamp CreatedAt{};               // "createdAt"
  Timestamp UpdatedAt{};               // "updatedAt"
  std::optional<Timestamp> DeletedAt;  // "deletedAt", omitted when absent

  bool operator==(const User&) const = default;
};

// JSON codec. Reading ignores unknown keys, leaves missing keys empty and refuses a value of
// the wrong type (std::invalid_argument).
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const User& user);
User tag_invoke(boost::json::value_to_tag<User>, const boost::json::value& in);

}  // namespace customer::models
