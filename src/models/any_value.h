#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "models/timestamp.h"

namespace customer::models {

class AnyValue;
struct KeyValue;

using AnyArray = std::vector<AnyValue>;
// An embedded document: key/value pairs in their stored order.
using AnyDocument = std::vector<KeyValue>;

// A value whose shape is only known to whoever wrote it: the generic form in which a
// history record's details are kept and read back.
class AnyValue {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Timestamp,
                               AnyArray, AnyDocument>;

  // Defined below KeyValue: building the variant needs every alternative complete, and some
  // compilers instantiate its destructor right where a constructor is defined.
  AnyValue();
  AnyValue(std::nullptr_t);
  AnyValue(bool b);
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>) AnyValue(I i);
  AnyValue(double d);
  AnyValue(std::string s);
  AnyValue(const char* s);
  AnyValue(Timestamp t);
  AnyValue(AnyArray a);
  AnyValue(AnyDocument d);

  [[nodiscard]] bool IsNull() const { return std::holds_alternative<std::nullptr_t>(value_); }
  template <typename T>
  [[nodiscard]] const T* Get() const {
    return std::get_if<T>(&value_);
  }
  [[nodiscard]] const Storage& Value() const { return value_; }
  // The value under `key` of a document, or nullptr (also when this is not a document).
  [[nodiscard]] const AnyValue* Find(std::string_view key) const;

  bool operator==(const AnyValue& other) const;

 private:
  Storage value_;
};

struct KeyValue {
  std::string Key;
  AnyValue Value;
  bool operator==(const KeyValue& other) const = default;
};

inline AnyValue::AnyValue() : value_(nullptr) {}
inline AnyValue::AnyValue(std::nullptr_t) : value_(nullptr) {}
inline AnyValue::AnyValue(bool b) : value_(b) {}
template <typename I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
         std::is_signed_v<I>) AnyValue::AnyValue(I i)
    : value_(static_cast<std::int64_t>(i)) {}
inline AnyValue::AnyValue(double d) : value_(d) {}
inline AnyValue::AnyValue(std::string s) : value_(std::move(s)) {}
inline AnyValue::AnyValue(const char* s) : value_(std::string(s)) {}
inline AnyValue::AnyValue(Timestamp t) : value_(t) {}

// JSON form: documents are arrays of {"Key", "Value"} objects in stored order, instants
// are RFC 3339 text.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const AnyValue& v);

}  // namespace customer::models
