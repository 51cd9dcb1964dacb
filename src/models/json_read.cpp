/*
 * Reads single members of a JSON object into typed fields for the record converters in the models.
 * Each overload of Read fetches the value through Member, checks its JSON kind, and assigns the
 * target only after the check has passed. Failures leave as std::invalid_argument, which FromJSON
 * turns into a plain error. TimestampValue is the writing counterpart of the Timestamp overload,
 * so both directions share one text form.
 */
#include "models/json_read.h"

#include <stdexcept>

namespace customer::models::detail {

namespace {

// The quoted key comes first, so an amount sent as text reads: "amount" is not an integer. Being
// noreturn, it lets callers go on without an else branch.
[[noreturn]] void WrongType(std::string_view key, std::string_view expected) {
  throw std::invalid_argument("\"" + std::string(key) + "\" is not " + std::string(expected));
}

// Folds an absent key and an explicit null into one nullptr, so the overloads need a single test
// for both.
const boost::json::value* Member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

}  // namespace

// The reference points into v, so v must outlive every use of it.
const boost::json::object& AsObject(const boost::json::value& v, std::string_view what) {
  if (!v.is_object()) {
    throw std::invalid_argument(std::string(what) + " is not a JSON object");
  }
  return v.get_object();
}

void Read(const boost::json::object& o, std::string_view key, std::string& out) {
  const auto* v = Member(o, key);
  if (v == nullptr) return;
  if (!v->is_string()) WrongType(key, "a string");
  out = std::string(v->get_string());
}

void Read(const boost::json::object& o, std::string_view key, bool& out) {
  const auto* v = Member(o, key);
  if (v == nullptr) return;
  if (!v->is_bool()) WrongType(key, "a boolean");
  out = v->get_bool();
}

void Read(const boost::json::object& o, std::string_view key, std::int64_t& out) {
  const auto* v = Member(o, key);
  if (v == nullptr) return;
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64()) {
    // The parser only produces uint64 for values above the signed range.
    WrongType(key, "a signed 64-bit integer");
  } else {
    // Doubles end here too: 1.0 and 1e3 are refused even though their value is whole.
    WrongType(key, "an integer");
  }
}

void Read(const boost::json::object& o, std::string_view key, std::uint64_t& out) {
  const auto* v = Member(o, key);
  if (v == nullptr) return;
  if (v->is_uint64()) {
    // The parser stores 5 as int64, while a value built from a std::uint64_t field holds uint64,
    // so both kinds are accepted; -1 is refused.
    out = v->get_uint64();
  } else if (v->is_int64() && v->get_int64() >= 0) {
    out = static_cast<std::uint64_t>(v->get_int64());
  } else {
    WrongType(key, "an unsigned integer");
  }
}

void Read(const boost::json::object& o, std::string_view key, Timestamp& out) {
  const auto* v = Member(o, key);
  if (v == nullptr) return;
  if (!v->is_string()) WrongType(key, "an RFC 3339 time");
  auto t = ParseRFC3339(v->get_string());
  if (!t) WrongType(key, "an RFC 3339 time");
  out = *t;
}

void Read(const boost::json::object& o, std::string_view key, std::optional<Timestamp>& out) {
  const auto* v = Member(o, key);
  if (v == nullptr) return;
  // The null test above must stay: without it a missing key would set the optional to the epoch.
  // The local keeps the target unchanged when parsing throws.
  Timestamp t{};
  Read(o, key, t);
  out = t;
}

void Read(const boost::json::object& o, std::string_view key, std::vector<std::string>& out) {
  const auto* v = Member(o, key);
  if (v == nullptr) return;
  if (!v->is_array()) WrongType(key, "an array of strings");
  // Filled aside and moved in at the end, so one bad element leaves the target as it was.
  std::vector<std::string> items;
  items.reserve(v->get_array().size());
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) WrongType(key, "an array of strings");
    items.emplace_back(item.get_string());
  }
  out = std::move(items);
}

boost::json::value TimestampValue(Timestamp t) { return boost::json::string(FormatRFC3339(t)); }

}  // namespace customer::models::detail
