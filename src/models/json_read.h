#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/timestamp.h"

// Readers of one member of a JSON object. An absent key or a null leaves the target as it
// was (the record's zero value), like the peers' own encoders expect; a value of the wrong
// type throws std::invalid_argument naming the key.
namespace customer::models::detail {

const boost::json::object& AsObject(const boost::json::value& v, std::string_view what);

void Read(const boost::json::object& o, std::string_view key, std::string& out);
void Read(const boost::json::object& o, std::string_view key, bool& out);
void Read(const boost::json::object& o, std::string_view key, std::int64_t& out);
void Read(const boost::json::object& o, std::string_view key, std::uint64_t& out);
void Read(const boost::json::object& o, std::string_view key, Timestamp& out);
void Read(const boost::json::object& o, std::string_view key, std::optional<Timestamp>& out);
void Read(const boost::json::object& o, std::string_view key, std::vector<std::string>& out);

// A nested record or a list of records, through its value_to conversion.
template <typename T>
void ReadRecord(const boost::json::object& o, std::string_view key, T& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return;
  out = boost::json::value_to<T>(*v);
}

template <typename T>
void ReadRecords(const boost::json::object& o, std::string_view key, std::vector<T>& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) throw std::invalid_argument("\"" + std::string(key) + "\" is not an array");
  std::vector<T> items;
  items.reserve(v->get_array().size());
  for (const auto& item : v->get_array()) items.push_back(boost::json::value_to<T>(item));
  out = std::move(items);
}

boost::json::value TimestampValue(Timestamp t);

}  // namespace customer::models::detail
