/*
 * Builds the log text of an HTTPError and ready-made Responses for a JSON value, a core error and
 * a bare status.
 */
#include "http/response.h"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>

namespace customer::http {

std::string HTTPError::Text() const {
  if (internal.empty()) return fmt::format("code={}, message={}", status, message);
  return fmt::format("code={}, message={}, internal={}", status, message, internal);
}

Response Response::JSON(int status, const boost::json::value& value) {
  // The initialisers follow Response's field order: status, body, content_type, headers;
  // reordering those fields would break these calls.
  return Response{status, boost::json::serialize(value), std::string(kMIMEApplicationJSON), {}};
}

Response Response::Error(const core::Error& error) {
  auto answer = core::HTTP(error);
  return Response{answer.status, std::move(answer.body), std::string(kMIMEApplicationJSON), {}};
}

Response Response::Status(int status) { return Response{status, {}, {}, {}}; }

}  // namespace customer::http
