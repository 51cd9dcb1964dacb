/*
 * Builds string arrays, converts documents to and from extended JSON, and maps identifier text to
 * object ids and back.
 */
#include "storage/detail/bson.h"

#include <boost/json/serialize.hpp>
#include <cctype>

namespace customer::storage::detail {

// BSON arrays are documents keyed by position: {"a", "b"} is built as {"0": "a", "1": "b"}. An
// empty list still stores an empty array.
Bson& Bson::Strings(std::string_view key, const std::vector<std::string>& values) {
  Bson array;
  for (std::size_t i = 0; i < values.size(); ++i) array.Str(IndexKey(i), values[i]);
  return Array(key, array);
}

std::string Bson::CanonicalJSON() const {
  std::size_t length = 0;
  BsonString text(bson_as_canonical_extended_json(doc_.get(), &length));
  if (!text) return "{}";
  return std::string(text.get(), length);
}

bool ParseObjectID(std::string_view hex, bson_oid_t& oid) {
  // The check must come first, because bson_oid_init_from_string expects 24 hexadecimal digits and
  // reports no error.
  if (hex.size() != 24) return false;
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  const std::string text(hex);
  bson_oid_init_from_string(&oid, text.c_str());
  return true;
}

std::string ObjectIDHex(const bson_oid_t& oid) {
  // 24 digits plus the terminating NUL that libbson writes.
  char text[25];
  bson_oid_to_string(&oid, text);
  return std::string(text, 24);
}

void AppendID(Bson& doc, std::string_view key, std::string_view id) {
  bson_oid_t oid;
  // An upper-case hexadecimal id is also stored as an object id, so it reads back in lower case.
  if (ParseObjectID(id, oid)) {
    doc.Oid(key, oid);
  } else {
    doc.Str(key, id);
  }
}

core::Result<Bson> BsonFromJSON(const boost::json::value& value) {
  const std::string text = boost::json::serialize(value);
  bson_error_t error;
  BsonPtr parsed(bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()),
                                    static_cast<ssize_t>(text.size()), &error));
  if (!parsed) {
    return core::Fail(core::Error::Plain(std::string("invalid extended JSON: ") + error.message));
  }
  return Bson(std::move(parsed));
}

}  // namespace customer::storage::detail
