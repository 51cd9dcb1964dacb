#pragma once

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace customer::grpc {

class CallRuntime;

// The work of one unary call: runs with the call's context (its deadline, cancelled when the
// caller cancels or the call is cut at shutdown) and answers the call's status. It may throw,
// which answers Internal with the exception's text.
using UnaryHandler = std::function<::grpc::Status(const core::Context&)>;

// A controller as the server registers it: the generated service it implements.
class ServedService {
 public:
  virtual ~ServedService() = default;
  [[nodiscard]] virtual ::grpc::Service& GRPCService() = 0;
  // The server that serves this controller; set when it is registered.
  void Attach(CallRuntime* runtime) { runtime_ = runtime; }

 protected:
  ServedService() = default;
  // Queues `handler` for the server's workers and gives the call's reactor. The call is
  // logged (one entry when it ends), timed and counted; it waits for a worker no longer than
  // its deadline, and a full queue answers ResourceExhausted at once.
  [[nodiscard]] ::grpc::ServerUnaryReactor* StartUnary(::grpc::CallbackServerContext* call,
                                                       std::string_view service,
                                                       std::string_view method,
                                                       UnaryHandler handler);

 private:
  CallRuntime* runtime_ = nullptr;
};

// The base of a gRPC controller: `Generated` is the class protoc made for the service (for
// example ::customer::CustomerService). The controller overrides the generated callback
// methods, each answering with Unary:
//
//   ::grpc::ServerUnaryReactor* InsertHistory(::grpc::CallbackServerContext* call,
//                                             const ::customer::History* request,
//                                             ::google::protobuf::Empty*) override {
//     return Unary(call, "InsertHistory", [this, request](const core::Context& ctx) { ... });
//   }
//
// so a new method of the service is its line in the proto and its method here. A method the
// controller does not override answers Unimplemented.
//
// gRPC's callback handlers also answer Unimplemented to a request whose bytes do not parse,
// which a caller reads as "no such method". A controller whose callers must be told otherwise
// takes such methods as raw bytes: `Callbacks` is then the generated chain of
// WithRawCallbackMethod_* classes, and the method reads its request with ReadRequest.
template <typename Generated, typename Callbacks = typename Generated::CallbackService>
class Served : public Callbacks, public ServedService {
 public:
  ::grpc::Service& GRPCService() final { return *this; }

 protected:
  // `method` is the method's name as the proto spells it; `request` and the response stay
  // valid until the handler has answered.
  [[nodiscard]] ::grpc::ServerUnaryReactor* Unary(::grpc::CallbackServerContext* call,
                                                  std::string_view method, UnaryHandler handler) {
    return StartUnary(call, Generated::service_full_name(), method, std::move(handler));
  }
};

// Parses a raw request into `message`. A message that does not parse answers Internal, as
// gRPC's own synchronous servers answer it.
template <typename Message>
[[nodiscard]] ::grpc::Status ReadRequest(const ::grpc::ByteBuffer& raw, Message& message) {
  ::grpc::ByteBuffer bytes(raw);  // parsing drains the buffer; the copy shares its slices
  return ::grpc::SerializationTraits<Message>::Deserialize(&bytes, &message);
}

// Serialises `message` as the raw response of a call.
template <typename Message>
[[nodiscard]] ::grpc::Status WriteResponse(const Message& message, ::grpc::ByteBuffer& raw) {
  bool own_buffer = false;
  return ::grpc::SerializationTraits<Message>::Serialize(message, &raw, &own_buffer);
}

// The controllers the server registers, in order.
using ServedServices = std::vector<std::shared_ptr<ServedService>>;

}  // namespace customer::grpc
