#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <cstdint>
#include <vector>

namespace customer::models {

// A page request: Page counts from 1, Limit is the page size.
struct Pagination {
  std::int64_t Page = 0;
  std::int64_t Limit = 0;

  bool operator==(const Pagination&) const = default;
};

// One page of records with the number of pages there are.
template <typename T>
struct PaginationResponse {
  std::int64_t TotalPages = 0;
  std::vector<T> Records;
};

template <typename T>
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const PaginationResponse<T>& p) {
  boost::json::object o;
  o["totalPages"] = p.TotalPages;
  o["records"] = boost::json::value_from(p.Records);
  out = std::move(o);
}

}  // namespace customer::models
