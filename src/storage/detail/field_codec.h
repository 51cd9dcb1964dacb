#pragma once

#include <bson/bson.h>
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "models/any_value.h"
#include "models/timestamp.h"
#include "storage/detail/bson.h"

// bson_t carries an alignment attribute that templates drop; the pointers stay correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

// What every record's stored form is made of: one field written or read at a time, with the
// path of a field that cannot be read named in the error.
namespace customer::storage::detail {

// The flag and the times every record carries, under the record's own keys.
void AppendTimes(Bson& doc, bool deleted, models::Timestamp created, models::Timestamp updated,
                 const std::optional<models::Timestamp>& deleted_at, const char* is_deleted_key,
                 const char* created_key, const char* updated_key, const char* deleted_key);
// Appends any value under `key` (documents and arrays recursively).
void AppendAny(Bson& doc, std::string_view key, const models::AnyValue& value);

core::Error DecodeError(const std::string& path, std::string_view expected, const bson_iter_t* it);
core::Error RangeError(const std::string& path, std::string_view what);

inline bool IsNull(const bson_iter_t* it) {
  const auto type = bson_iter_type(it);
  return type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED;
}

inline std::string Join(const std::string& prefix, const char* key) {
  return prefix.empty() ? std::string(key) : prefix + "." + key;
}

// Each reader leaves the zero value for a null and fails on a value of another type.
core::Status ReadString(const bson_iter_t* it, const std::string& path, std::string& out);
// An identifier: an object id becomes its hexadecimal text; a text stays as it is.
core::Status ReadID(const bson_iter_t* it, const std::string& path, std::string& out);
core::Status ReadInt64(const bson_iter_t* it, const std::string& path, std::int64_t& out);
core::Status ReadUint64(const bson_iter_t* it, const std::string& path, std::uint64_t& out);
core::Status ReadBool(const bson_iter_t* it, const std::string& path, bool& out);
core::Status ReadTime(const bson_iter_t* it, const std::string& path, models::Timestamp& out);
core::Status ReadOptionalTime(const bson_iter_t* it, const std::string& path,
                              std::optional<models::Timestamp>& out);
core::Status ReadStrings(const bson_iter_t* it, const std::string& path,
                         std::vector<std::string>& out);
// The store's generic value at `it`.
core::Result<models::AnyValue> DecodeAny(const bson_iter_t* it, const std::string& path);
// Reads a number that a result document may carry as any numeric type.
core::Result<double> ReadNumber(const bson_iter_t* it, const std::string& path);

// Walks the elements of the sub-document or array at `it`.
template <typename Fn>
core::Status EachChild(const bson_iter_t* it, const std::string& path, bool array, Fn&& fn) {
  const bool holds = array ? BSON_ITER_HOLDS_ARRAY(it) : BSON_ITER_HOLDS_DOCUMENT(it);
  if (!holds) return core::Fail(DecodeError(path, array ? "an array" : "a document", it));
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return core::Fail(RangeError(path, "malformed value"));
  std::size_t index = 0;
  while (bson_iter_next(&child)) {
    auto status =
        fn(&child, array ? fmt::format("{}.{}", path, index) : Join(path, bson_iter_key(&child)));
    if (!status) return status;
    ++index;
  }
  return {};
}

// Walks the top-level keys of a document, handing each to `fn` with its key.
template <typename Fn>
core::Status EachKey(const bson_t* doc, Fn&& fn) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return core::Fail(core::Error::Plain("malformed document"));
  while (bson_iter_next(&it)) {
    auto status = fn(&it, std::string_view(bson_iter_key(&it)));
    if (!status) return status;
  }
  return {};
}

template <typename Fn>
core::Status EachKeyOf(const bson_iter_t* it, const std::string& path, Fn&& fn) {
  return EachChild(it, path, false, [&fn](const bson_iter_t* child, const std::string& child_path) {
    return fn(child, std::string_view(bson_iter_key(child)), child_path);
  });
}

}  // namespace customer::storage::detail

#pragma GCC diagnostic pop
