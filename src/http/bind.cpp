#include "http/bind.h"

#include <fmt/format.h>

#include <boost/json/parser.hpp>

namespace customer::http {

std::expected<boost::json::value, HTTPError> ReadJSONBody(const Request& request) {
  const std::string& body = request.Body();
  if (body.empty()) return boost::json::value();
  const std::string media_type = request.MediaType();
  if (!media_type.starts_with(kMIMEApplicationJSON)) {
    return std::unexpected(HTTPError{
        415, "Unsupported Media Type",
        fmt::format("content type \"{}\" cannot be bound", request.Header("Content-Type"))});
  }
  boost::json::parser parser;
  boost::json::error_code ec;
  const std::size_t used = parser.write(body.data(), body.size(), ec);
  if (ec) {
    return std::unexpected(
        HTTPError{400, fmt::format("Syntax error: offset={}, error={}", used, ec.message()), {}});
  }
  return parser.release();
}

HTTPError BindTypeError(std::string_view reason) {
  return HTTPError{400, fmt::format("Unmarshal type error: {}", reason), {}};
}

Pagination DeterminePagination(std::optional<std::int64_t> page,
                               std::optional<std::int64_t> limit) {
  Pagination result;
  result.page = page && *page > 0 ? *page : kDefaultPage;
  result.limit = limit && *limit >= 1 && *limit <= kMaxLimit ? *limit : kDefaultLimit;
  return result;
}

}  // namespace customer::http
