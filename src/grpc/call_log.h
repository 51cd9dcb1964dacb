#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "core/logger.h"

namespace customer::grpc {

// The name of a status code as the call log writes it ("OK", "InvalidArgument", ...).
[[nodiscard]] std::string_view CodeName(::grpc::StatusCode code);
// The level a finished call is logged at: info for the caller's own mistakes and success,
// warn for codes that point at load or conditions, error for faults of the server.
[[nodiscard]] core::Level CodeLevel(::grpc::StatusCode code);

// The log entry of one unary call: started when the call arrives, written once it finishes,
// with the call's fields ("grpc.start_time", "grpc.request.deadline", "system", "span.kind",
// "grpc.service", "grpc.method") and its outcome ("error", "grpc.code", "grpc.time_ms").
class CallLog {
 public:
  // `deadline` is the call's deadline; time_point::max() stands for none.
  CallLog(core::Logger& logger, std::string_view service, std::string_view method,
          std::chrono::system_clock::time_point deadline);

  [[nodiscard]] const std::optional<std::chrono::system_clock::time_point>& Deadline() const {
    return deadline_;
  }
  // Writes "finished unary call with code <name>" at the level of the code.
  void Finish(const ::grpc::Status& status);

 private:
  core::Logger& logger_;
  core::Logger::Fields fields_;
  std::optional<std::chrono::system_clock::time_point> deadline_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace customer::grpc
