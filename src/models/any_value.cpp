/*
 * Builds, searches, compares and writes as JSON a value that may hold arrays and documents of
 * further values. Writing recurses: the visitor calls value_from on each nested item, which
 * returns to the same hook until a scalar is reached.
 */
#include "models/any_value.h"

#include <boost/json.hpp>

namespace customer::models {

AnyValue::AnyValue(AnyArray a) : value_(std::move(a)) {}
AnyValue::AnyValue(AnyDocument d) : value_(std::move(d)) {}

// Scans in stored order, so the first of two equal keys wins. The pointer refers into this value
// and must not outlive it.
const AnyValue* AnyValue::Find(std::string_view key) const {
  const auto* doc = Get<AnyDocument>();
  if (doc == nullptr) return nullptr;
  for (const auto& kv : *doc) {
    if (kv.Key == key) return &kv.Value;
  }
  return nullptr;
}

// Alternative and order both count: integer 1 differs from double 1.0, and the same pairs in
// another order make a different document.
bool AnyValue::operator==(const AnyValue& other) const { return value_ == other.value_; }

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const AnyValue& v) {
  struct Visitor {
    boost::json::value& out;
    void operator()(std::nullptr_t) const { out = nullptr; }
    void operator()(bool b) const { out = b; }
    void operator()(std::int64_t i) const { out = i; }
    void operator()(double d) const { out = d; }
    void operator()(const std::string& s) const { out = boost::json::string(s); }
    void operator()(const Timestamp& t) const { out = boost::json::string(FormatRFC3339(t)); }
    void operator()(const AnyArray& a) const {
      boost::json::array arr;
      arr.reserve(a.size());
      for (const auto& item : a) arr.push_back(boost::json::value_from(item));
      out = std::move(arr);
    }
    // Pairs keep order and repeated keys: a=1 becomes [{"Key":"a","Value":1}]. An empty document
    // gives [], just like an empty array.
    void operator()(const AnyDocument& d) const {
      boost::json::array arr;
      arr.reserve(d.size());
      for (const auto& kv : d) {
        arr.push_back(
            boost::json::object{{"Key", kv.Key}, {"Value", boost::json::value_from(kv.Value)}});
      }
      out = std::move(arr);
    }
  };
  std::visit(Visitor{out}, v.Value());
}

}  // namespace customer::models
