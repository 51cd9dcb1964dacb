/*
 * Converts a verification and the files attached to it to and from JSON. The file converters do
 * the work for each element of the list, in both directions. A wrong type anywhere, including
 * inside a file, aborts the whole read with an exception.
 */
#include "models/verification.h"

#include <boost/json.hpp>

#include "models/json_read.h"

namespace customer::models {

void tag_invoke(boost::json::value_from_tag, boost::json::value& out,
                const VerificationFile& file) {
  out = boost::json::object{{"name", file.Name}, {"url", file.URL}};
}

VerificationFile tag_invoke(boost::json::value_to_tag<VerificationFile>,
                            const boost::json::value& in) {
  const auto& object = detail::AsObject(in, "verification file");
  VerificationFile file;
  detail::Read(object, "name", file.Name);
  detail::Read(object, "url", file.URL);
  return file;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out,
                const Verification& verification) {
  // Built even when there are no files, so "files" is then an empty array and not absent.
  boost::json::array files;
  for (const auto& file : verification.Files) files.push_back(boost::json::value_from(file));
  boost::json::object object;
  object["_id"] = verification.ID;
  // The key spelling is irregular: "userID", "updated_at" and "taxnumber" differ from the style
  // used for User. They must match the reader below exactly, since a mismatch raises no error and
  // just leaves the field at its default.
  object["userID"] = verification.UserID;
  object["accepted"] = verification.Accepted;
  object["status"] = verification.Status;
  object["updated_at"] = detail::TimestampValue(verification.UpdatedAt);
  object["comment"] = verification.Comment;
  object["files"] = std::move(files);
  object["taxnumber"] = verification.TaxNumber;
  out = std::move(object);
}

Verification tag_invoke(boost::json::value_to_tag<Verification>, const boost::json::value& in) {
  const auto& object = detail::AsObject(in, "verification");
  Verification verification;
  detail::Read(object, "_id", verification.ID);
  detail::Read(object, "userID", verification.UserID);
  detail::Read(object, "accepted", verification.Accepted);
  detail::Read(object, "status", verification.Status);
  detail::Read(object, "updated_at", verification.UpdatedAt);
  detail::Read(object, "comment", verification.Comment);
  // Elements keep their order, and the list is assigned only once every file has been converted.
  detail::ReadRecords(object, "files", verification.Files);
  detail::Read(object, "taxnumber", verification.TaxNumber);
  return verification;
}

}  // namespace customer::models
