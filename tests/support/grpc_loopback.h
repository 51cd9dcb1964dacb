#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <thread>

#include "core/logger.h"
#include "grpc/server.h"

namespace customer::testing {

// The gRPC server serving `services` on a free port of 127.0.0.1 until this goes away, so a
// controller is called the way the gateway calls it: over the wire, through the call log,
// the recovery and the worker pool.
class LoopbackGRPC {
 public:
  LoopbackGRPC(core::LoggerPtr logger, const grpc::ServedServices& services);
  ~LoopbackGRPC();
  LoopbackGRPC(const LoopbackGRPC&) = delete;
  LoopbackGRPC& operator=(const LoopbackGRPC&) = delete;

  [[nodiscard]] std::shared_ptr<::grpc::Channel> Channel() const;

 private:
  std::unique_ptr<grpc::GRPC> server_;
  std::thread run_;
};

}  // namespace customer::testing
