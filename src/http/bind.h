#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace customer::http {

// The JSON body of a request as a value: null when the request has no body. A body that is
// not JSON answers 415 "Unsupported Media Type"; a malformed one 400.
[[nodiscard]] std::expected<boost::json::value, HTTPError> ReadJSONBody(const Request& request);

// The 400 answered for a body whose JSON does not fit the record it is bound into.
[[nodiscard]] HTTPError BindTypeError(std::string_view reason);

// Fills a new empty record of type T from the request's JSON body. A request without a body,
// or with the JSON null, leaves the record empty; keys the record does not know are ignored
// as far as T's converter (tag_invoke for boost::json::value_to) ignores them. Errors are
// the framework's: 400 for a malformed or mistyped body, 415 for a body that is not JSON.
template <typename T>
[[nodiscard]] std::expected<T, HTTPError> Bind(const Request& request) {
  auto body = ReadJSONBody(request);
  if (!body) return std::unexpected(std::move(body.error()));
  if (body->is_null()) return T{};
  try {
    return boost::json::value_to<T>(*body);
  } catch (const std::exception& e) {
    return std::unexpected(BindTypeError(e.what()));
  }
}

// A page request: page at least 1, limit between 1 and 100.
struct Pagination {
  std::int64_t page = 1;
  std::int64_t limit = 100;
};

inline constexpr std::int64_t kDefaultPage = 1;
inline constexpr std::int64_t kDefaultLimit = 100;
inline constexpr std::int64_t kMaxLimit = 100;

// Page: the given page when present and above 0, else 1. Limit: the given limit when present
// and within 1..100, else 100.
[[nodiscard]] Pagination DeterminePagination(std::optional<std::int64_t> page,
                                             std::optional<std::int64_t> limit);

}  // namespace customer::http
