/*
 * Takes history records over gRPC and hands them to the history service. It also defines StatusOf,
 * which turns an error into a gRPC status for this controller and the payment one.
 */
#include "api/grpc/customer_controller.h"

#include "core/refuse.h"

namespace customer::api::grpc {

::grpc::Status StatusOf(std::string_view message, const core::Error& error) {
  // The code is cast by number, so core's codes must be numbered like gRPC's.
  const auto status = core::GRPC(message, error);
  return ::grpc::Status(static_cast<::grpc::StatusCode>(status.code), status.message);
}

CustomerController::CustomerController(core::LoggerPtr logger,
                                       std::shared_ptr<domain::history::HistoryService> service)
    : logger_(std::move(logger)), service_(std::move(service)) {
  if (!logger_) core::RefuseToBuild("logger is nil on <NewCustomerController>");
  if (!service_) core::RefuseToBuild("HistoryService is nil on <NewCustomerController>");
}

::grpc::ServerUnaryReactor* CustomerController::InsertHistory(
    ::grpc::CallbackServerContext* call, const ::customer::History* request,
    ::google::protobuf::Empty* /*response*/) {
  // The request is captured by pointer; gRPC keeps it alive until the call is finished.
  return Unary(call, "InsertHistory", [this, request](const core::Context& ctx) {
    models::History history;
    history.UserID = request->userid();
    history.Comment = request->comment();
    history.Key = request->key();
    history.RawDetails = models::AnyValue(request->rawdetails());

    auto created = service_->CreateHistory(ctx, std::move(history));
    // The error is logged here in full, while the caller receives the status StatusOf derives from
    // it.
    if (!created) {
      logger_->Error("failed to insert history on <InsertHistory> of <HistoryController>",
                     {core::ErrorField(created.error())});
      return StatusOf("failed to insert history", created.error());
    }
    return ::grpc::Status::OK;
  });
}

}  // namespace customer::api::grpc
