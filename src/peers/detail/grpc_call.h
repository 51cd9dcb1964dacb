#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

// One unary call to a gRPC peer over a connection of its own.
namespace customer::peers::detail {

// A fresh plaintext connection to `target`. Nothing is sent yet and nothing waits for the
// peer; a target that the gRPC library cannot use at all is an error.
[[nodiscard]] core::Result<std::shared_ptr<grpc::Channel>> OpenChannel(const std::string& target);

using StartCall = std::function<void(std::function<void(grpc::Status)> done)>;

// Starts the call on `client_context` and waits for its end. The context's deadline becomes
// the call's deadline, and a context that ends (cancelled or past its deadline) cancels the
// call, so no call outlives the request that made it.
[[nodiscard]] grpc::Status CallUnary(const core::Context& ctx, grpc::ClientContext& client_context,
                                     const StartCall& start);

// "rpc error: code = Unavailable desc = <message>"
[[nodiscard]] std::string StatusText(const grpc::Status& status);

}  // namespace customer::peers::detail
