#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/metrics.h"
#include "core/mutex.h"

// Unary calls to a gRPC peer over the connection it keeps.
namespace customer::peers::detail {

// A fresh plaintext connection to `target`. Nothing is sent yet and nothing waits for the
// peer; a target that the gRPC library cannot use at all is an error.
[[nodiscard]] core::Result<std::shared_ptr<grpc::Channel>> OpenChannel(const std::string& target);

// The connection to one peer, shared by all of its calls for the life of the process. A
// connection that a failed call left broken (in transient failure or shut down) is given up,
// and the next call opens a new one rather than waiting out the broken one's reconnect
// back-off. Safe from any thread.
class PeerChannel {
 public:
  explicit PeerChannel(std::string target) : target_(std::move(target)) {}

  // The open connection, or a new one (an OpenChannel error when the target is unusable).
  [[nodiscard]] core::Result<std::shared_ptr<grpc::Channel>> Get();
  // After a failed call on `channel`: gives it up when the failure left it broken.
  void DropIfBroken(const std::shared_ptr<grpc::Channel>& channel);

 private:
  const std::string target_;
  core::Mutex mutex_;
  std::shared_ptr<grpc::Channel> channel_ GUARDED_BY(mutex_);
};

using StartCall = std::function<void(std::function<void(grpc::Status)> done)>;

// Starts the call on `client_context` and waits for its end. The context's deadline becomes
// the call's deadline, and a context that ends (cancelled or past its deadline) cancels the
// call, so no call outlives the request that made it. The context's trace goes along as
// traceparent (and tracestate) metadata, with a parent id of this call's own.
[[nodiscard]] grpc::Status CallUnary(const core::Context& ctx, grpc::ClientContext& client_context,
                                     const StartCall& start);

// Why a call to a peer failed: no connection could be had (nothing was sent), or the call's
// status, as text.
struct CallFailure {
  bool connecting = false;
  core::Error cause;
};

// Starts the call on the connection: a stub made from `channel` (kept by the caller until the
// call has ended) starts the method on `client_context` and calls `done` at its end.
using StartOn = std::function<void(const std::shared_ptr<grpc::Channel>& channel,
                                   grpc::ClientContext& client_context,
                                   std::function<void(grpc::Status)> done)>;

// The whole of one unary call to a peer: takes the peer's connection, makes the call as
// CallUnary does, records its outcome and time in `metrics`, and gives up a connection the
// failure left broken.
[[nodiscard]] std::expected<void, CallFailure> CallPeer(const core::Context& ctx,
                                                        PeerChannel& channel,
                                                        const core::PeerMetrics& metrics,
                                                        const StartOn& start);

// "rpc error: code = Unavailable desc = <message>"
[[nodiscard]] std::string StatusText(const grpc::Status& status);

}  // namespace customer::peers::detail
