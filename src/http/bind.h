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
#include "models/pagination.h"

namespace customer::http {

// The JSON body of a request as the validator parsed it: null when the request has no body.
// A body that is not JSON answers 415 "Unsupported Media Type".
[[nodiscard]] std::expected<boost::json::value, HTTPError> ReadJSONBody(const Request& request);

// The 400 answered for a body whose JSON does not fit the record it is bound into.
[[nodiscard]] HTTPError BindTypeError(std::string_view reason);

// Fills a new empty record of type T from the request's JSON body. A request without a body,
// or with the JSON null, leaves the record empty; keys the record does not know are ignored
// as far as T's converter (tag_invoke for boost::json::value_to) ignores them. Errors are
// the framework's: 400 for a mistyped body, 415 for a body that is not JSON.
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

// Page: the given page when present and above 0, else 1. Limit: the given limit when present
// and within 1..100, else 100.
[[nodiscard]] models::Pagination DeterminePagination(std::optional<std::int64_t> page,
                                                     std::optional<std::int64_t> limit);

// The page a listing route asks for through its "page" and "limit" query parameters,
// normalised as above; the one place a route's pagination is read.
[[nodiscard]] models::Pagination PaginationOf(const Request& request);

}  // namespace customer::http
