/*
 * Turns parts of a Request into typed values: the JSON body that the validator has already parsed,
 * and the paging numbers of the query. Body problems come back as an HTTPError, while unusable
 * paging numbers fall back to defaults without an error.
 */
#include "http/bind.h"

#include <fmt/format.h>

namespace customer::http {
namespace {

constexpr std::int64_t kDefaultPage = 1;
constexpr std::int64_t kDefaultLimit = 100;
constexpr std::int64_t kMaxLimit = 100;

std::optional<std::int64_t> IntegerParam(const Request& request, std::string_view name) {
  const auto& value = request.Param(name);
  // A value of another kind counts as absent, so the default applies.
  if (const auto* number = value.if_int64()) return *number;
  return std::nullopt;
}

}  // namespace

std::expected<boost::json::value, HTTPError> ReadJSONBody(const Request& request) {
  // Comes before the media type check, so a request without a body needs no Content-Type.
  if (request.Body().empty()) return boost::json::value();
  if (!request.MediaType().starts_with(kMIMEApplicationJSON)) {
    return std::unexpected(HTTPError{
        415, "Unsupported Media Type",
        fmt::format("content type \"{}\" cannot be bound", request.Header("Content-Type"))});
  }
  // Bodies are parsed once, by the validator, for every operation that declares one.
  if (!request.JSONBody()) {
    return std::unexpected(HTTPError{500, "Internal Server Error", "request body was not parsed"});
  }
  return *request.JSONBody();
}

HTTPError BindTypeError(std::string_view reason) {
  return HTTPError{400, fmt::format("Unmarshal type error: {}", reason), {}};
}

models::Pagination DeterminePagination(std::optional<std::int64_t> page,
                                       std::optional<std::int64_t> limit) {
  // A limit out of range is not moved to the nearest bound: 0 and 101 both become 100.
  return models::Pagination{
      .Page = page && *page > 0 ? *page : kDefaultPage,
      .Limit = limit && *limit >= 1 && *limit <= kMaxLimit ? *limit : kDefaultLimit,
  };
}

models::Pagination PaginationOf(const Request& request) {
  return DeterminePagination(IntegerParam(request, "page"), IntegerParam(request, "limit"));
}

}  // namespace customer::http
