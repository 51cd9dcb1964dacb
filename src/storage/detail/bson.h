#pragma once

#include <bson/bson.h>

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "models/timestamp.h"

// bson_t carries an alignment attribute that templates drop; the pointers stay correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace customer::storage::detail {

struct BsonDeleter {
  void operator()(bson_t* b) const noexcept { bson_destroy(b); }
};
using BsonPtr = std::unique_ptr<bson_t, BsonDeleter>;

struct BsonFree {
  void operator()(char* p) const noexcept { bson_free(p); }
};
using BsonString = std::unique_ptr<char, BsonFree>;

// An owned, growable BSON document with chainable appends. An append that fails (only when
// the document would exceed the format's size limit) marks the document as broken; callers
// check Ok() before sending it.
class Bson {
 public:
  Bson() : doc_(bson_new()) {}
  explicit Bson(BsonPtr doc) : doc_(std::move(doc)) {}
  // A copy of a borrowed document.
  static Bson CopyOf(const bson_t* doc) { return Bson(BsonPtr(bson_copy(doc))); }
  Bson(const Bson& other) : doc_(bson_copy(other.doc_.get())), ok_(other.ok_) {}
  Bson& operator=(const Bson& other) {
    if (this != &other) {
      doc_.reset(bson_copy(other.doc_.get()));
      ok_ = other.ok_;
    }
    return *this;
  }
  Bson(Bson&&) noexcept = default;
  Bson& operator=(Bson&&) noexcept = default;

  [[nodiscard]] const bson_t* get() const { return doc_.get(); }
  [[nodiscard]] bson_t* get() { return doc_.get(); }
  [[nodiscard]] bool Ok() const { return ok_; }

  Bson& Str(std::string_view key, std::string_view value) {
    return Check(bson_append_utf8(doc_.get(), key.data(), Len(key), value.data(), Len(value)));
  }
  Bson& Int64(std::string_view key, std::int64_t value) {
    return Check(bson_append_int64(doc_.get(), key.data(), Len(key), value));
  }
  Bson& Int32(std::string_view key, std::int32_t value) {
    return Check(bson_append_int32(doc_.get(), key.data(), Len(key), value));
  }
  Bson& Double(std::string_view key, double value) {
    return Check(bson_append_double(doc_.get(), key.data(), Len(key), value));
  }
  Bson& Bool(std::string_view key, bool value) {
    return Check(bson_append_bool(doc_.get(), key.data(), Len(key), value));
  }
  Bson& Null(std::string_view key) {
    return Check(bson_append_null(doc_.get(), key.data(), Len(key)));
  }
  Bson& Time(std::string_view key, models::Timestamp value) {
    return Check(
        bson_append_date_time(doc_.get(), key.data(), Len(key), models::ToUnixMillis(value)));
  }
  Bson& Oid(std::string_view key, const bson_oid_t& oid) {
    return Check(bson_append_oid(doc_.get(), key.data(), Len(key), &oid));
  }
  Bson& Doc(std::string_view key, const Bson& sub) {
    ok_ = ok_ && sub.ok_;
    return Check(bson_append_document(doc_.get(), key.data(), Len(key), sub.get()));
  }
  // `sub` is appended as an array: its keys must be "0", "1", ... (see ArrayOf).
  Bson& Array(std::string_view key, const Bson& sub) {
    ok_ = ok_ && sub.ok_;
    return Check(bson_append_array(doc_.get(), key.data(), Len(key), sub.get()));
  }
  Bson& Strings(std::string_view key, const std::vector<std::string>& values);
  // Appends every element of `other` after this document's own.
  Bson& Concat(const Bson& other) {
    ok_ = ok_ && other.ok_;
    return Check(bson_concat(doc_.get(), other.get()));
  }

  // The array element key of position `index`.
  static std::string IndexKey(std::size_t index) { return std::to_string(index); }

  // Canonical extended JSON of the document.
  [[nodiscard]] std::string CanonicalJSON() const;

 private:
  static int Len(std::string_view s) { return static_cast<int>(s.size()); }
  Bson& Check(bool appended) {
    ok_ = ok_ && appended;
    return *this;
  }

  BsonPtr doc_;
  bool ok_ = true;
};

// True when `hex` is 24 hexadecimal digits; `oid` then holds the identifier.
bool ParseObjectID(std::string_view hex, bson_oid_t& oid);
// The 24 lowercase hexadecimal digits of an identifier.
std::string ObjectIDHex(const bson_oid_t& oid);

// An identifier field of a record: an object id when the text is one, else the text.
void AppendID(Bson& doc, std::string_view key, std::string_view id);

// The document `value` describes, read as extended JSON ({"$date": ...} becomes a date).
[[nodiscard]] core::Result<Bson> BsonFromJSON(const boost::json::value& value);

}  // namespace customer::storage::detail

#pragma GCC diagnostic pop
