/*
 * Asks the discount service for a price over gRPC and passes the answer on once the price is known
 * to fit a signed amount. The constructor checks the settings and creates the PeerChannel that the
 * client's calls share. Apply gives CallPeer a callback that starts the method, waits for the call
 * to end, and then logs and returns one of three failures: no connection, a failed call or an
 * oversized price. All three are ErrInternalError, so only their text tells them apart.
 */
#include "peers/discount_client.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <boost/json.hpp>
#include <limits>

#include "core/format.h"
#include "core/refuse.h"
#include "discount/service.grpc.pb.h"
#include "peers/detail/grpc_call.h"

namespace customer::peers {
namespace {

// The request as JSON text for the log line of a failed call.
boost::json::value RequestField(const google::protobuf::Message& request) {
  // Falls back in steps so that the log line still shows the request: parsed JSON, the JSON text
  // as a string if it does not parse, or protobuf's debug text if the message cannot be converted.
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(request, &text).ok()) {
    return boost::json::value(request.ShortDebugString());
  }
  // Given an error code, parse reports bad syntax through it instead of throwing while a failure
  // is being logged.
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  return ec ? boost::json::value(text) : value;
}

}  // namespace

GRPCDiscountClient::GRPCDiscountClient(core::LoggerPtr logger, DiscountClientSettings settings)
    : logger_(std::move(logger)), settings_(std::move(settings)) {
  if (!logger_) core::RefuseToBuild("logger is nil on <NewDiscountClient>");
  if (core::IsBlank(settings_.HostGRPC)) {
    core::RefuseToBuild("discount host is empty on <NewDiscountClient>");
  }
  channel_ = std::make_shared<detail::PeerChannel>(settings_.HostGRPC);
}

core::Result<discount::ApplyDiscountResponse> GRPCDiscountClient::Apply(
    const core::Context& ctx, const discount::ApplyDiscountRequest& request) const {
  // Declared outside the callback because the call runs on after the callback returns; stub and
  // response must last until CallPeer comes back.
  std::unique_ptr<discount::DiscountService::Stub> stub;
  discount::ApplyDiscountResponse response;
  auto called = detail::CallPeer(
      ctx, *channel_, settings_.Metrics,
      [&](const auto& channel, grpc::ClientContext& client_context, auto done) {
        stub = discount::DiscountService::NewStub(channel);
        stub->async()->ApplyDiscounts(&client_context, &request, &response, std::move(done));
      });
  // No request was sent in this case, so the log names the host instead of the request.
  if (!called && called.error().connecting) {
    logger_->Error("failed to connect on <Apply> of <DiscountClient>",
                   {core::ErrorField(called.error().cause),
                    {"discount host", boost::json::value(settings_.HostGRPC)}});
    return core::Fail(core::Error::New("failed connect to discount service", called.error().cause,
                                       core::ErrInternalError));
  }
  if (!called) {
    logger_->Error("failed to apply discounts on <Apply> of <DiscountClient>",
                   {core::ErrorField(called.error().cause), {"request", RequestField(request)}});
    return core::Fail(core::Error::New("failed to apply discounts", called.error().cause,
                                       core::ErrInternalError));
  }
  // The peer answers an unsigned price; one beyond the signed range would read as a negative
  // amount to debit.
  if (response.price() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // A price of 9223372036854775807 still passes; 9223372036854775808 ends up here.
    const std::string text =
        fmt::format("discount price {} exceeds the largest amount", response.price());
    logger_->Error("failed to apply discounts on <Apply> of <DiscountClient>",
                   {core::ErrorField(text), {"request", RequestField(request)}});
    return core::Fail(core::Error::New("failed to apply discounts", core::Error::Plain(text),
                                       core::ErrInternalError));
  }
  return response;
}

std::shared_ptr<DiscountClient> NewDiscountClient(core::LoggerPtr logger,
                                                  DiscountClientSettings settings) {
  return std::make_shared<GRPCDiscountClient>(std::move(logger), std::move(settings));
}

}  // namespace customer::peers
