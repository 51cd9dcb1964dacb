/*
 * Builds the single log entry that describes a unary gRPC call. The constructor gathers the fields
 * known on arrival and starts a monotonic clock; Finish adds the outcome and hands everything to
 * the logger. UnaryCall in the server creates the entry first, takes its context's deadline from
 * it, and calls Finish just before sending the answer. Two switches turn the status code into the
 * entry's name and level.
 */
#include "grpc/call_log.h"

#include <boost/json/value.hpp>
#include <string>

#include "models/timestamp.h"

namespace customer::grpc {
namespace {

std::string RFC3339(std::chrono::system_clock::time_point t) {
  // Ticks finer than a microsecond are dropped here, before formatting.
  return models::FormatRFC3339(std::chrono::time_point_cast<std::chrono::microseconds>(t));
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run. A number outside the
// enum reads "Unknown", the same as UNKNOWN itself.
std::string_view CodeName(::grpc::StatusCode code) {
  switch (code) {
    case ::grpc::StatusCode::OK:
      return "OK";
    case ::grpc::StatusCode::CANCELLED:
      return "Canceled";
    case ::grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case ::grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case ::grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case ::grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case ::grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case ::grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case ::grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case ::grpc::StatusCode::ABORTED:
      return "Aborted";
    case ::grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case ::grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case ::grpc::StatusCode::INTERNAL:
      return "Internal";
    case ::grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case ::grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case ::grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

core::Level CodeLevel(::grpc::StatusCode code) {
  switch (code) {
    case ::grpc::StatusCode::OK:
    case ::grpc::StatusCode::CANCELLED:
    case ::grpc::StatusCode::INVALID_ARGUMENT:
    case ::grpc::StatusCode::NOT_FOUND:
    case ::grpc::StatusCode::ALREADY_EXISTS:
    case ::grpc::StatusCode::UNAUTHENTICATED:
      return core::Level::kInfo;
    case ::grpc::StatusCode::DEADLINE_EXCEEDED:
    case ::grpc::StatusCode::PERMISSION_DENIED:
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED:
    case ::grpc::StatusCode::FAILED_PRECONDITION:
    case ::grpc::StatusCode::ABORTED:
    case ::grpc::StatusCode::OUT_OF_RANGE:
    case ::grpc::StatusCode::UNAVAILABLE:
      return core::Level::kWarn;
    // UNKNOWN, UNIMPLEMENTED, INTERNAL and DATA_LOSS land here, as does a code missing from the
    // lists above.
    default:
      return core::Level::kError;
  }
}

CallLog::CallLog(core::Logger& logger, std::string_view service, std::string_view method,
                 std::chrono::system_clock::time_point deadline)
    : logger_(logger), started_(std::chrono::steady_clock::now()) {
  fields_.push_back(
      {"grpc.start_time", boost::json::value(RFC3339(std::chrono::system_clock::now()))});
  // Without a deadline the field is left out and deadline_ stays empty, which gives the call a
  // context that ends only by cancellation.
  if (deadline != std::chrono::system_clock::time_point::max()) {
    deadline_ = deadline;
    fields_.push_back({"grpc.request.deadline", boost::json::value(RFC3339(deadline))});
  }
  fields_.push_back({"system", boost::json::value("grpc")});
  fields_.push_back({"span.kind", boost::json::value("server")});
  fields_.push_back({"grpc.service", boost::json::value(service)});
  fields_.push_back({"grpc.method", boost::json::value(method)});
}

void CallLog::Finish(const ::grpc::Status& status) {
  // The steady clock keeps the duration right when the wall clock is adjusted; as a double it
  // keeps fractions, so 1500 microseconds give 1.5.
  const auto elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_);
  const auto code = status.error_code();
  // Outcome fields go into a copy, leaving fields_ as the constructor filled it.
  auto fields = fields_;
  if (!status.ok()) fields.push_back(core::ErrorField(status.error_message()));
  fields.push_back({"grpc.code", boost::json::value(CodeName(code))});
  fields.push_back({"grpc.time_ms", boost::json::value(elapsed.count())});
  // NOT_FOUND, for example, writes "finished unary call with code NotFound" at info.
  logger_.Log(CodeLevel(code),
              std::string("finished unary call with code ") + std::string(CodeName(code)), fields);
}

}  // namespace customer::grpc
