#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "models/json.h"

namespace customer::peers {

// One part of a multipart/form-data body: a plain field, or a file when FileName is set.
struct FormPart {
  std::string Name;
  std::string Data;
  std::string FileName;     // empty for a plain field
  std::string ContentType;  // empty leaves the part without one
};

// One call to an HTTP peer: a GET, or a POST of multipart/form-data when Form is not empty.
struct RequestSettings {
  std::string URL;                                 // the resource, id already joined
  std::map<std::string, std::string> Headers;      // set as given
  std::map<std::string, std::string> QueryParams;  // encoded, ordered by name, appended
  std::optional<boost::json::value> Body;          // sent as JSON when present (GET only)
  std::vector<FormPart> Form;                      // the POST's parts, in order
};

// The final answer of a peer before its body is decoded.
struct RawResponse {
  int StatusCode = 0;
  std::string ContentType;  // the Content-Type header as received, empty when absent
  std::string Body;
};

// A decoded answer: Error for a status of 400 or more, Body otherwise; never both.
template <typename T, typename E>
struct Response {
  int StatusCode = 0;
  std::optional<E> Error;
  std::optional<T> Body;
};

// Connecting gives up after this long, and a TLS handshake after kTLSHandshakeTimeout;
// otherwise the caller's context is the only bound of a call.
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kTLSHandshakeTimeout{10};

// Sends the call and gives the final answer. Calls to the same peer reuse its open
// connections (a form POST excepted: it always has a connection of its own); the context
// bounds each call alone, whatever the connection carried before. A GET follows
// redirects; a POST does not (a redirect would resend or drop the form), so its 3xx is the
// answer. No answer at all (bad URL, name resolution, connection, TLS, the context ending) is a
// plain error naming the URL and the cause. The context's trace goes along as a traceparent
// header (and tracestate), with a parent id of this call's own.
[[nodiscard]] core::Result<RawResponse> MakeRequest(const core::Context& ctx,
                                                    const RequestSettings& settings);

// The first JSON value of the body; anything after it is ignored.
[[nodiscard]] core::Result<boost::json::value> Parse(std::string_view body);
// The body, which must hold exactly one JSON value.
[[nodiscard]] core::Result<boost::json::value> Unmarshal(std::string_view body);
// Parse for a Content-Type of exactly "application/json", Unmarshal for any other.
[[nodiscard]] core::Result<boost::json::value> DecodeBody(const RawResponse& response);

// The body decoded into a fresh X through its JSON conversion.
template <typename X>
[[nodiscard]] core::Result<X> ParseResponse(const RawResponse& response) {
  auto value = DecodeBody(response);
  if (!value) return core::Fail(value.error());
  return models::FromJSON<X>(*value);
}

// The single request operation of the HTTP peer clients: a status above 399 is an error
// answer decoded into E, any other a success answer decoded into T. A body that does not
// decode fails the call, whatever the status.
template <typename T, typename E>
[[nodiscard]] core::Result<Response<T, E>> Get(const core::Context& ctx,
                                               const RequestSettings& settings) {
  auto raw = MakeRequest(ctx, settings);
  if (!raw) return core::Fail(raw.error());
  Response<T, E> response;
  response.StatusCode = raw->StatusCode;
  if (raw->StatusCode > 399) {
    auto error = ParseResponse<E>(*raw);
    if (!error) return core::Fail(error.error());
    response.Error = std::move(*error);
  } else {
    auto body = ParseResponse<T>(*raw);
    if (!body) return core::Fail(body.error());
    response.Body = std::move(*body);
  }
  return response;
}

// The base URL with `id` appended to its path as one more segment: exactly one "/" between
// the base path and the id, and the id escaped so that none of its characters adds, removes
// or climbs a path element. Scheme, host and query of the base stay. A base that does not
// parse as an absolute URL is an error.
[[nodiscard]] core::Result<std::string> JoinPath(std::string_view base_url, std::string_view id);

}  // namespace customer::peers
