#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <vector>

#include "models/timestamp.h"

namespace customer::models {

// A document the user submitted for verification.
struct VerificationFile {
  std::string Name;  // "name"
  std::string URL;   // "url"

  bool operator==(const VerificationFile&) const = default;
};

// The verification service's verdict on a user.
struct Verification {
  std::string ID;                       // "_id"
  std::string UserID;                   // "userID"
  bool Accepted = false;                // "accepted"
  std::string Status;                   // "status"
  Timestamp UpdatedAt{};                // "updated_at"
  std::string Comment;                  // "comment"
  std::vector<VerificationFile> Files;  // "files"
  std::string TaxNumber;                // "taxnumber"

  bool operator==(const Verification&) const = default;
};

// JSON codecs, read with the same rules as User.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const VerificationFile& file);
VerificationFile tag_invoke(boost::json::value_to_tag<VerificationFile>,
                            const boost::json::value& in);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out,
                const Verification& verification);
Verification tag_invoke(boost::json::value_to_tag<Verification>, const boost::json::value& in);

}  // namespace customer::models
