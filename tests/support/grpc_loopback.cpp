/*
 * Serves the given services on a kernel-chosen loopback port from a background thread, and opens
 * plaintext client channels to that port.
 */
#include "support/grpc_loopback.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace customer::testing {

LoopbackGRPC::LoopbackGRPC(core::LoggerPtr logger, const grpc::ServedServices& services) {
  auto created = grpc::NewGRPC(std::move(logger));
  if (!created) throw std::runtime_error(created.error().Text());
  server_ = std::move(*created);
  server_->Register(services);
  if (auto listening = server_->Listen(grpc::GRPCSettings{.Host = "127.0.0.1", .Port = "0"});
      !listening) {
    throw std::runtime_error(listening.error().Text());
  }
  // Listening comes first, so the port is known once the constructor returns and a failed start
  // leaves no thread to join.
  run_ = std::thread([this] { server_->Run(); });
}

LoopbackGRPC::~LoopbackGRPC() {
  (void)server_->Stop(
      core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(5)));
  // Destroying a thread that is still joinable would terminate the process.
  run_.join();
}

std::shared_ptr<::grpc::Channel> LoopbackGRPC::Channel() const {
  return ::grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()),
                               ::grpc::InsecureChannelCredentials());
}

}  // namespace customer::testing
