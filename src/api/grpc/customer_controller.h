#pragma once

#include <memory>

#include "core/logger.h"
#include "customer/service.grpc.pb.h"
#include "domain/history/history_service.h"
#include "grpc/served.h"

namespace customer::api::grpc {

// "customer.CustomerService": other services of the platform add history records. The
// record is stored as it comes; its details stay the text the sender chose.
class CustomerController final : public ::customer::grpc::Served<::customer::CustomerService> {
 public:
  // Refuses to build (std::invalid_argument) without a logger or a history service.
  CustomerController(core::LoggerPtr logger,
                     std::shared_ptr<domain::history::HistoryService> service);

  ::grpc::ServerUnaryReactor* InsertHistory(::grpc::CallbackServerContext* call,
                                            const ::customer::History* request,
                                            ::google::protobuf::Empty* response) override;

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<domain::history::HistoryService> service_;
};

// The status of a failed call, from the message naming the operation and the error.
[[nodiscard]] ::grpc::Status StatusOf(std::string_view message, const core::Error& error);

}  // namespace customer::api::grpc
