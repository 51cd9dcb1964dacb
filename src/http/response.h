#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace customer::http {

inline constexpr std::string_view kMIMEApplicationJSON = "application/json";

// A failure that the framework answers itself, with the body {"message": ...}: routing,
// validation, token check, parameter binding and body binding failures.
struct HTTPError {
  int status = 500;
  std::string message;
  // What went wrong underneath, for logs and for callers that wrap this error; never sent.
  std::string internal;

  // "code=400, message=..." (plus ", internal=..." when set), the text callers wrap.
  [[nodiscard]] std::string Text() const;
};

// The answer a controller writes: a status and, unless empty, a body of `content_type`.
struct Response {
  int status = 200;
  std::string body;
  std::string content_type;
  // Further header fields of the answer (the server adds the trace's).
  std::vector<std::pair<std::string, std::string>> headers;

  // `value` serialised as JSON with the given status.
  [[nodiscard]] static Response JSON(int status, const boost::json::value& value);
  // The controllers' error body {"statusCode": ..., "message": ...}, status by the error's kind.
  [[nodiscard]] static Response Error(const core::Error& error);
  // A status without a body.
  [[nodiscard]] static Response Status(int status);
};

// What a route handler produces: the controller's response, or a failure the framework answers.
using HandlerResult = std::expected<Response, HTTPError>;

[[nodiscard]] inline std::unexpected<HTTPError> Fail(int status, std::string message,
                                                     std::string internal = {}) {
  return std::unexpected<HTTPError>(HTTPError{status, std::move(message), std::move(internal)});
}

}  // namespace customer::http
