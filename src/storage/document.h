#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "models/timestamp.h"

namespace customer::storage {

class Document;

namespace detail {
class Bson;
// The driver's document behind a Document; for the storage layer's own code only.
[[nodiscard]] Bson& BsonOf(Document& document);
[[nodiscard]] const Bson& BsonOf(const Document& document);
}  // namespace detail

// A BSON document (filters, sort orders, raw records) without exposing the C driver's types.
class Document {
 public:
  Document();
  ~Document();
  Document(const Document& other);
  Document& operator=(const Document& other);
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;

  // Parses MongoDB extended JSON ({"$oid": ...}, {"$date": ...}, {"$numberLong": ...}).
  [[nodiscard]] static core::Result<Document> FromJSON(std::string_view extended_json);
  // Canonical extended JSON: every value keeps its BSON type ({"$numberLong": "5"}).
  [[nodiscard]] std::string ToCanonicalJSON() const;

  [[nodiscard]] bool Empty() const;
  [[nodiscard]] std::vector<std::string> Keys() const;

  Document& Append(std::string_view key, std::string_view value);
  Document& Append(std::string_view key, const char* value) {
    return Append(key, std::string_view(value));
  }
  Document& Append(std::string_view key, std::int32_t value);
  Document& Append(std::string_view key, std::int64_t value);
  Document& Append(std::string_view key, bool value);
  Document& Append(std::string_view key, models::Timestamp value);
  Document& Append(std::string_view key, const Document& value);
  Document& Append(std::string_view key, const std::vector<std::string>& values);
  // Appends every key of `other`, in its order, after this document's own.
  Document& Concat(const Document& other);
  // An object id from its 24 hexadecimal digits; false (nothing appended) when `hex` is not one.
  bool AppendObjectID(std::string_view key, std::string_view hex);

 private:
  friend detail::Bson& detail::BsonOf(Document& document);
  friend const detail::Bson& detail::BsonOf(const Document& document);

  std::unique_ptr<detail::Bson> impl_;
};

}  // namespace customer::storage
