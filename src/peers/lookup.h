#pragma once

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "peers/detail/call_metrics.h"
#include "peers/fastify_error.h"
#include "peers/request.h"

namespace customer::peers::detail {

// Names that the log lines and error texts of one lookup carry.
struct LookupNames {
  std::string_view operation;            // "GetUser"
  std::string_view component;            // "AuthClient"
  std::string_view request;              // "get user"
  std::string_view id_field = "userID";  // the log field that names the id
};

// GET <base>/<id> answered with T or a FastifyError; every failure logged and turned into an
// Error of a definite kind. `headers` travel with the request and never reach a log line.
template <typename T>
[[nodiscard]] core::Result<T> LookUp(core::Logger& logger, const core::PeerMetrics& metrics,
                                     const LookupNames& names, const core::Context& ctx,
                                     std::string_view base_url, const std::string& id,
                                     const std::map<std::string, std::string>& headers = {}) {
  auto url = JoinPath(base_url, id);
  if (!url) {
    return core::Fail(core::Error::New(
        fmt::format("failed to join path on <{}> of <{}>", names.operation, names.component),
        url.error(), core::ErrInternalError));
  }

  RequestSettings settings;
  settings.URL = std::move(*url);
  settings.Headers = headers;
  settings.Headers.emplace("Content-Type", "application/json");
  const auto started = std::chrono::steady_clock::now();
  auto response = Get<T, FastifyError>(ctx, settings);
  metrics.Observe(HTTPOutcome(ctx, response), std::chrono::steady_clock::now() - started);
  if (!response) {
    logger.Error(fmt::format("failed to request {} on <{}> of <{}>", names.request, names.operation,
                             names.component),
                 {core::ErrorField(response.error()),
                  core::Field{std::string(names.id_field), boost::json::value(id)}});
    return core::Fail(
        core::Error::New(fmt::format("failed to request {} with <{}> on <{}> of <{}>",
                                     names.request, id, names.operation, names.component),
                         response.error(), core::ErrInternalError));
  }
  if (response->Error) {
    const std::string& message = response->Error->Message;
    logger.Error(fmt::format("failed request on <{}> of <{}>", names.operation, names.component),
                 {core::ErrorField(message),
                  core::Field{std::string(names.id_field), boost::json::value(id)}});
    return core::Fail(fmt::format("failed request with <{}> on <{}> of <{}>: {}", id,
                                  names.operation, names.component, message),
                      core::KindOfPeerStatus(response->StatusCode));
  }
  return std::move(*response->Body);
}

}  // namespace customer::peers::detail
