/*
 * Writes single values into BSON and reads them back, as the building blocks for codecs of whole
 * records. A reader takes an iterator already placed on a value plus its dotted path, checks the
 * BSON type, then fills its output or returns an error that names the path. AppendAny and
 * DecodeAny call themselves for nested arrays and documents; on the reading side EachChild extends
 * the path by an index or a key at each level. No state is kept between calls.
 */
#include "storage/detail/field_codec.h"

#include <fmt/format.h>

#include <cmath>

namespace customer::storage::detail {

namespace {

const char* TypeName(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "objectId";
    case BSON_TYPE_BOOL:
      return "bool";
    case BSON_TYPE_DATE_TIME:
      return "date";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_INT32:
      return "int32";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "int64";
    case BSON_TYPE_DECIMAL128:
      return "decimal128";
    default:
      return "unsupported type";
  }
}

}  // namespace

void AppendTimes(Bson& doc, bool deleted, models::Timestamp created, models::Timestamp updated,
                 const std::optional<models::Timestamp>& deleted_at, const char* is_deleted_key,
                 const char* created_key, const char* updated_key, const char* deleted_key) {
  doc.Bool(is_deleted_key, deleted);
  doc.Time(created_key, created);
  doc.Time(updated_key, updated);
  // Without a deletion time the key is left out, not written as null.
  if (deleted_at) doc.Time(deleted_key, *deleted_at);
}

// The iterator must still stand on the value that failed, since its type ends the message. Text
// under "price" read as an integer gives: cannot decode "price": expected an integer, found
// string.
core::Error DecodeError(const std::string& path, std::string_view expected, const bson_iter_t* it) {
  return core::Error::Plain(fmt::format("cannot decode \"{}\": expected {}, found {}", path,
                                        expected, TypeName(bson_iter_type(it))));
}

// For a value whose type is acceptable but whose content cannot be used, such as a fraction where
// an integer is needed.
core::Error RangeError(const std::string& path, std::string_view what) {
  return core::Error::Plain(fmt::format("cannot decode \"{}\": {}", path, what));
}

core::Status ReadString(const bson_iter_t* it, const std::string& path, std::string& out) {
  if (IsNull(it)) {
    out.clear();
    return {};
  }
  if (!BSON_ITER_HOLDS_UTF8(it)) return core::Fail(DecodeError(path, "a string", it));
  uint32_t length = 0;
  const char* text = bson_iter_utf8(it, &length);
  // Passing the length keeps text with embedded zero bytes whole, and assign copies it out of the
  // BSON buffer that text points into.
  out.assign(text, length);
  return {};
}

// An identifier: an object id becomes its hexadecimal text; a text stays as it is.
core::Status ReadID(const bson_iter_t* it, const std::string& path, std::string& out) {
  if (BSON_ITER_HOLDS_OID(it)) {
    out = ObjectIDHex(*bson_iter_oid(it));
    return {};
  }
  if (IsNull(it) || BSON_ITER_HOLDS_UTF8(it)) return ReadString(it, path, out);
  return core::Fail(DecodeError(path, "an object id", it));
}

core::Status ReadInt64(const bson_iter_t* it, const std::string& path, std::int64_t& out) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_INT64:
      out = bson_iter_int64(it);
      return {};
    case BSON_TYPE_INT32:
      out = bson_iter_int32(it);
      return {};
    case BSON_TYPE_DOUBLE: {
      // Whole numbers written by other tools as doubles are accepted; fractions and values
      // outside the signed range are not (money is never rounded).
      const double d = bson_iter_double(it);
      // The upper bound is exclusive: 2^63 is exact as a double but one more than the largest
      // int64, and casting it would be undefined. The lower bound, -2^63, fits and is accepted. So
      // 1500.0 gives 1500, while 12.5 fails on trunc and NaN on isfinite.
      if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
          d >= 9223372036854775808.0) {
        return core::Fail(RangeError(path, fmt::format("{} is not a 64-bit integer", d)));
      }
      out = static_cast<std::int64_t>(d);
      return {};
    }
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      out = 0;
      return {};
    default:
      return core::Fail(DecodeError(path, "an integer", it));
  }
}

// Takes the same stored types as ReadInt64, whole doubles and null included. The result cannot
// exceed 9223372036854775807, the top of the signed range, although the output type could hold
// more.
core::Status ReadUint64(const bson_iter_t* it, const std::string& path, std::uint64_t& out) {
  std::int64_t value = 0;
  auto status = ReadInt64(it, path, value);
  if (!status) return status;
  // A stored -1 has to stop here, as the cast below would turn it into 18446744073709551615.
  if (value < 0) {
    return core::Fail(RangeError(path, fmt::format("{} is not an unsigned integer", value)));
  }
  out = static_cast<std::uint64_t>(value);
  return {};
}

core::Status ReadBool(const bson_iter_t* it, const std::string& path, bool& out) {
  if (IsNull(it)) {
    out = false;
    return {};
  }
  if (!BSON_ITER_HOLDS_BOOL(it)) return core::Fail(DecodeError(path, "a boolean", it));
  out = bson_iter_bool(it);
  return {};
}

core::Status ReadTime(const bson_iter_t* it, const std::string& path, models::Timestamp& out) {
  if (IsNull(it)) {
    out = {};
    return {};
  }
  if (!BSON_ITER_HOLDS_DATE_TIME(it)) return core::Fail(DecodeError(path, "a date", it));
  auto t = models::FromUnixMillis(bson_iter_date_time(it));
  if (!t) return core::Fail(RangeError(path, "date out of range"));
  out = *t;
  return {};
}

core::Status ReadOptionalTime(const bson_iter_t* it, const std::string& path,
                              std::optional<models::Timestamp>& out) {
  // Null is handled before ReadTime is called, because ReadTime would turn it into a zero
  // timestamp and the optional would then hold a time instead of being empty.
  if (IsNull(it)) {
    out.reset();
    return {};
  }
  models::Timestamp t{};
  auto status = ReadTime(it, path, t);
  if (!status) return status;
  out = t;
  return {};
}

core::Status ReadStrings(const bson_iter_t* it, const std::string& path,
                         std::vector<std::string>& out) {
  // Cleared before the type check, so null or a value that is not an array leaves an empty list.
  // If a later element fails, the ones read before it stay in out.
  out.clear();
  if (IsNull(it)) return {};
  // A null element becomes an empty string, so positions match the stored array. A number at
  // position 2 of "tags" fails with the path "tags.2".
  return EachChild(it, path, true, [&out](const bson_iter_t* item, const std::string& item_path) {
    std::string value;
    auto status = ReadString(item, item_path, value);
    if (!status) return status;
    out.push_back(std::move(value));
    return core::Status{};
  });
}

// std::visit picks the overload for the type held. A nested array or document is built whole in
// its own Bson and then attached, so an empty one is still written.
void AppendAny(Bson& doc, std::string_view key, const models::AnyValue& value) {
  struct Visitor {
    Bson& doc;
    std::string_view key;
    void operator()(std::nullptr_t) const { doc.Null(key); }
    void operator()(bool b) const { doc.Bool(key, b); }
    void operator()(std::int64_t i) const { doc.Int64(key, i); }
    void operator()(double d) const { doc.Double(key, d); }
    void operator()(const std::string& s) const { doc.Str(key, s); }
    void operator()(const models::Timestamp& t) const { doc.Time(key, t); }
    void operator()(const models::AnyArray& a) const {
      Bson array;
      for (std::size_t i = 0; i < a.size(); ++i) AppendAny(array, Bson::IndexKey(i), a[i]);
      doc.Array(key, array);
    }
    void operator()(const models::AnyDocument& d) const {
      Bson sub;
      for (const auto& kv : d) AppendAny(sub, kv.Key, kv.Value);
      doc.Doc(key, sub);
    }
  };
  std::visit(Visitor{doc, key}, value.Value());
}

// Several stored types share one result type: int32 widens to int64, object ids and decimals
// become text, undefined becomes null. Writing the result back with AppendAny therefore stores a
// string where an object id stood.
core::Result<models::AnyValue> DecodeAny(const bson_iter_t* it, const std::string& path) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return models::AnyValue(nullptr);
    case BSON_TYPE_BOOL:
      return models::AnyValue(bson_iter_bool(it));
    case BSON_TYPE_INT32:
      return models::AnyValue(static_cast<std::int64_t>(bson_iter_int32(it)));
    case BSON_TYPE_INT64:
      return models::AnyValue(bson_iter_int64(it));
    case BSON_TYPE_DOUBLE:
      return models::AnyValue(bson_iter_double(it));
    case BSON_TYPE_UTF8: {
      uint32_t length = 0;
      const char* text = bson_iter_utf8(it, &length);
      return models::AnyValue(std::string(text, length));
    }
    case BSON_TYPE_OID:
      return models::AnyValue(ObjectIDHex(*bson_iter_oid(it)));
    case BSON_TYPE_DATE_TIME: {
      auto t = models::FromUnixMillis(bson_iter_date_time(it));
      if (!t) return core::Fail(RangeError(path, "date out of range"));
      return models::AnyValue(*t);
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t value;
      bson_iter_decimal128(it, &value);
      char text[BSON_DECIMAL128_STRING];
      // As text the decimal keeps its exact digits, which a double could not promise.
      bson_decimal128_to_string(&value, text);
      return models::AnyValue(std::string(text));
    }
    case BSON_TYPE_ARRAY: {
      models::AnyArray items;
      auto status =
          EachChild(it, path, true, [&items](const bson_iter_t* item, const std::string& ip) {
            auto value = DecodeAny(item, ip);
            if (!value) return core::Status(core::Fail(value.error()));
            items.push_back(std::move(*value));
            return core::Status{};
          });
      if (!status) return core::Fail(status.error());
      return models::AnyValue(std::move(items));
    }
    case BSON_TYPE_DOCUMENT: {
      models::AnyDocument entries;
      auto status =
          EachChild(it, path, false, [&entries](const bson_iter_t* item, const std::string& ip) {
            auto value = DecodeAny(item, ip);
            if (!value) return core::Status(core::Fail(value.error()));
            // Entries keep their stored order, and a repeated key gives two entries; the later
            // does not replace the earlier.
            entries.push_back(models::KeyValue{bson_iter_key(item), std::move(*value)});
            return core::Status{};
          });
      if (!status) return core::Fail(status.error());
      return models::AnyValue(std::move(entries));
    }
    default:
      return core::Fail(DecodeError(path, "a value the service can read", it));
  }
}

// Null is an error here, unlike in the readers above, and so is a decimal128.
core::Result<double> ReadNumber(const bson_iter_t* it, const std::string& path) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(it);
    case BSON_TYPE_INT32:
      return static_cast<double>(bson_iter_int32(it));
    case BSON_TYPE_INT64:
      // Beyond 2^53 a double cannot hold each integer, so 9007199254740993 comes out as
      // 9007199254740992.
      return static_cast<double>(bson_iter_int64(it));
    default:
      return core::Fail(DecodeError(path, "a number", it));
  }
}

}  // namespace customer::storage::detail
