#include "peers/detail/grpc_call.h"

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace customer::peers::detail {
namespace {

// How often a call in flight looks at its context.
constexpr std::chrono::milliseconds kPollInterval{20};

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Code";
  }
}

// Whether the connection can no longer carry a call without first waiting out a back-off.
bool Broken(grpc::Channel& channel) {
  const auto state = channel.GetState(false);
  return state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN;
}

}  // namespace

core::Result<std::shared_ptr<grpc::Channel>> OpenChannel(const std::string& target) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  // The library answers a target it cannot resolve at all with a channel that can never
  // connect; a fresh usable channel is idle.
  if (!channel || channel->GetState(false) != GRPC_CHANNEL_IDLE) {
    return core::Fail(
        core::Error::Plain(fmt::format("target \"{}\" is not a usable gRPC address", target)));
  }
  return channel;
}

core::Result<std::shared_ptr<grpc::Channel>> PeerChannel::Get() {
  core::MutexLock lock(mutex_);
  // A connection that broke between calls is replaced before it fails one.
  if (channel_ && !Broken(*channel_)) return channel_;
  channel_.reset();
  auto opened = OpenChannel(target_);
  if (!opened) return core::Fail(opened.error());
  channel_ = *opened;
  return channel_;
}

void PeerChannel::DropIfBroken(const std::shared_ptr<grpc::Channel>& channel) {
  if (!channel || !Broken(*channel)) return;
  core::MutexLock lock(mutex_);
  // Another call may have replaced it already.
  if (channel_ == channel) channel_.reset();
}

grpc::Status CallUnary(const core::Context& ctx, grpc::ClientContext& client_context,
                       const StartCall& start) {
  if (const core::TraceContext* trace = core::TraceOf(ctx)) {
    client_context.AddMetadata("traceparent", core::OutgoingTraceparent(*trace));
    if (trace->state) client_context.AddMetadata("tracestate", *trace->state);
  }
  if (const auto deadline = ctx.Deadline()) {
    const auto left = *deadline - core::Context::Clock::now();
    client_context.set_deadline(
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  struct Outcome {
    core::Mutex mutex;
    std::condition_variable cv;
    bool done GUARDED_BY(mutex) = false;
    grpc::Status status GUARDED_BY(mutex);
  };
  auto outcome = std::make_shared<Outcome>();
  // A context that has already ended cancels the call as it starts, so it can never
  // succeed however quickly the peer answers.
  bool cancelled = ctx.Done();
  if (cancelled) client_context.TryCancel();
  start([outcome](grpc::Status status) {
    {
      core::MutexLock lock(outcome->mutex);
      outcome->status = std::move(status);
      outcome->done = true;
    }
    outcome->cv.notify_all();
  });
  core::MutexLock lock(outcome->mutex);
  while (!outcome->done) {
    if (!cancelled && ctx.Done()) {
      cancelled = true;
      // The library may finish the call on this thread while cancelling it.
      lock.Unlock();
      client_context.TryCancel();
      lock.Lock();
      continue;
    }
    lock.WaitFor(outcome->cv, kPollInterval);
  }
  if (cancelled && outcome->status.error_code() == grpc::StatusCode::CANCELLED) {
    // Our poll and the call's own deadline race to end a call whose time ran out; either way
    // the call ended by its deadline and says so.
    const std::string ended = ctx.Err().value_or(core::kContextCanceled);
    return grpc::Status(ended == core::kDeadlineExceeded ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                         : grpc::StatusCode::CANCELLED,
                        ended);
  }
  return outcome->status;
}

std::string StatusText(const grpc::Status& status) {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()),
                     status.error_message());
}

}  // namespace customer::peers::detail
