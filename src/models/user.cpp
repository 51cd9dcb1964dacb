/*
 * Converts a user to and from JSON under the keys listed beside the fields of User. Times travel
 * as RFC 3339 text through the shared helpers.
 */
#include "models/user.h"

#include <boost/json.hpp>

#include "models/json_read.h"

namespace customer::models {

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const User& user) {
  boost::json::object object;
  object["_id"] = user.ID;
  object["login"] = user.Login;
  object["email"] = user.Email;
  object["phoneNumber"] = user.PhoneNumber;
  object["isDeleted"] = user.IsDeleted;
  object["createdAt"] = detail::TimestampValue(user.CreatedAt);
  object["updatedAt"] = detail::TimestampValue(user.UpdatedAt);
  // Left out rather than written as null; the reader treats both as no deletion time.
  if (user.DeletedAt) object["deletedAt"] = detail::TimestampValue(*user.DeletedAt);
  out = std::move(object);
}

// Starts from a default User, so a missing key yields an empty text, false or the epoch. No field
// is mandatory here, not even "_id".
User tag_invoke(boost::json::value_to_tag<User>, const boost::json::value& in) {
  const auto& object = detail::AsObject(in, "user");
  User user;
  detail::Read(object, "_id", user.ID);
  detail::Read(object, "login", user.Login);
  detail::Read(object, "email", user.Email);
  detail::Read(object, "phoneNumber", user.PhoneNumber);
  detail::Read(object, "isDeleted", user.IsDeleted);
  detail::Read(object, "createdAt", user.CreatedAt);
  detail::Read(object, "updatedAt", user.UpdatedAt);
  detail::Read(object, "deletedAt", user.DeletedAt);
  return user;
}

}  // namespace customer::models
