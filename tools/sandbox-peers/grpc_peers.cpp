/*
 * Implements the gRPC side of the sandbox: a discount calculation, a payment gateway that calls
 * back, and the server that hosts such a service. A payment call goes through Open, which stores
 * the payment, records it and answers a link; Send later delivers the outcome, started either by a
 * timer on the io_context or by Report. The list of payments is shared between these threads and
 * guarded by a mutex, while Send works on a copy without the lock.
 */
#include "grpc_peers.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <stdexcept>

#include "callback/service.grpc.pb.h"
#include "core/trace.h"

namespace customer::sandbox {
namespace {

// Applies to each callback address separately, and they are called in turn, so a report to three
// silent addresses can take about fifteen seconds.
constexpr auto kCallbackDeadline = std::chrono::seconds(5);

// The gRPC target of a callback address, which may be written as a URL.
std::string CallbackTarget(std::string address) {
  if (const auto scheme = address.find("://"); scheme != std::string::npos) {
    address.erase(0, scheme + 3);
  }
  if (const auto path = address.find('/'); path != std::string::npos) address.erase(path);
  return address;
}

}  // namespace

std::string ReceivedTraceparent(const grpc::ServerContext& context) {
  const auto found = context.client_metadata().find("traceparent");
  if (found == context.client_metadata().end()) return {};
  // Metadata values are not null-terminated, so the length has to be passed along.
  return std::string(found->second.data(), found->second.size());
}

boost::json::value MessageJSON(const google::protobuf::Message& message) {
  std::string text;
  google::protobuf::util::JsonPrintOptions options;
  // Keeps the field names as the .proto files write them instead of turning them into
  // lowerCamelCase.
  options.preserve_proto_field_names = true;
  // Without this, fields holding zero, false or an empty string would be left out of the record.
  options.always_print_primitive_fields = true;
  // Recording must not fail a call, so a message that cannot be converted is kept as its debug
  // text, and JSON that cannot be parsed as a plain string.
  if (!google::protobuf::util::MessageToJsonString(message, &text, options).ok()) {
    return boost::json::value(message.ShortDebugString());
  }
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  return ec ? boost::json::value(text) : value;
}

DiscountPeer::DiscountPeer(std::vector<DiscountRule> rules, std::shared_ptr<Recorder> recorder)
    : rules_(std::move(rules)), recorder_(std::move(recorder)) {}

grpc::Status DiscountPeer::ApplyDiscounts(grpc::ServerContext* context,
                                          const discount::ApplyDiscountRequest* request,
                                          discount::ApplyDiscountResponse* response) {
  recorder_->Add(boost::json::object{{"method", "ApplyDiscounts"},
                                     {"request", MessageJSON(*request)},
                                     {"traceparent", ReceivedTraceparent(*context)}});
  // Prices are summed in 128 bits so that a large cart cannot wrap around before the range check
  // below.
  unsigned __int128 total = 0;
  for (const auto& product : request->products()) total += product.price();
  std::uint32_t percent = 0;
  // Only the first matching rule counts; later rules for the same type are ignored. Without a
  // match, percent stays 0 and no discount is listed.
  for (const auto& rule : rules_) {
    if (rule.UserType == request->userinformation().type()) {
      percent = rule.Percent;
      auto* applied = response->add_applieddiscounts();
      applied->set_id("sandbox-" + rule.UserType);
      applied->set_name(fmt::format("{}% off for {}", rule.Percent, rule.UserType));
      applied->mutable_condition()->set_usertype(rule.UserType);
      // The factor is what remains to be paid: 15 percent off gives 0.85.
      applied->mutable_target()->set_factor(1.0 - rule.Percent / 100.0);
      break;
    }
  }
  // Multiplies before dividing and drops the fraction: 1999 at 15 percent off is 1999 * 85 / 100 =
  // 1699. The subtraction is unsigned, so percent must not exceed 100.
  const unsigned __int128 price = total * (100 - percent) / 100;
  if (price > std::numeric_limits<std::uint64_t>::max()) {
    return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "cart total is out of range");
  }
  response->set_price(static_cast<std::uint64_t>(price));
  return grpc::Status::OK;
}

PaymentPeer::PaymentPeer(boost::asio::io_context& io, PaymentSettings settings,
                         std::shared_ptr<Recorder> recorder, CallbackTLS tls)
    : io_(io),
      settings_(std::move(settings)),
      recorder_(std::move(recorder)),
      tls_(std::move(tls)) {}

// The common body of the GetPaymentLink methods, which pass their own name as `method`; it becomes
// part of the link and the type in the callback event.
grpc::Status PaymentPeer::Open(const grpc::ServerContext& context, const std::string& method,
                               const google::protobuf::Message& request,
                               const treasurer::MainPaymentSettings& settings,
                               treasurer::GetPaymentLinkResponse* response) {
  Payment payment{.id = {},
                  .method = method,
                  .settings = settings,
                  .traceparent = ReceivedTraceparent(context)};
  {
    // gRPC may run calls on several threads at once, so the number and the list change together
    // under the lock.
    std::lock_guard lock(mutex_);
    payment.id = fmt::format("sandbox-payment-{}", next_++);
    payments_.push_back(payment);
    // Dropping the oldest payment shifts the positions that Report takes as its index, but ids are
    // not reused, because next_ keeps counting.
    if (payments_.size() > Recorder::kLimit) payments_.erase(payments_.begin());
  }
  recorder_->Add(boost::json::object{{"method", method},
                                     {"paymentID", payment.id},
                                     {"request", MessageJSON(request)},
                                     {"traceparent", payment.traceparent}});
  response->set_redirecturl(settings_.LinkBase + method + "/" + payment.id);
  // With another outcome setting nothing is sent by itself, and the payment waits for Report.
  if (settings_.Outcome == "success" || settings_.Outcome == "failure") {
    auto timer = std::make_shared<boost::asio::steady_timer>(
        io_, std::chrono::milliseconds(settings_.DelayMs));
    // The handler holds the timer, which would otherwise be destroyed on return and cancel the
    // wait. It also holds a copy of the payment, which may have left the list by then. It keeps
    // only a plain pointer to this object, so the peer must outlive the pending wait.
    timer->async_wait([this, timer, payment](const boost::system::error_code& error) {
      if (!error) (void)Send(payment, settings_.Outcome);
    });
  }
  return grpc::Status::OK;
}

boost::json::object PaymentPeer::Report(std::int64_t index, const std::string& outcome) {
  Payment payment;
  {
    // The payment is copied under the lock and sent after its release, so that slow callbacks do
    // not hold up new payments.
    std::lock_guard lock(mutex_);
    if (payments_.empty()) return {{"error", "no payment was opened yet"}};
    if (index >= static_cast<std::int64_t>(payments_.size())) {
      return {{"error", fmt::format("no payment number {}", index)}};
    }
    // Index 0 is the oldest payment still kept, not the first one ever opened.
    payment = index < 0 ? payments_.back() : payments_[static_cast<std::size_t>(index)];
  }
  return Send(payment, outcome);
}

// Builds one event and delivers it to the addresses one after another, blocking the calling thread
// until the last has answered or timed out.
boost::json::object PaymentPeer::Send(const Payment& payment, const std::string& outcome) {
  payment_callback::Event event;
  const bool success = outcome == "success";
  event.set_key(success ? "payment.success" : "payment.failure");
  event.set_message(
      fmt::format("sandbox {} payment {}", payment.method, success ? "succeeded" : "failed"));
  auto* paid = event.mutable_payment();
  paid->set_id(payment.id);
  paid->set_userid(payment.settings.userid());
  paid->set_paymentid(payment.id);
  // The payment id doubles as the idempotence key, so reporting the same payment again carries the
  // same key.
  paid->set_idempotencepaymentid(payment.id);
  paid->set_amount(payment.settings.amount());
  paid->set_currency(payment.settings.currency());
  paid->set_type(payment.method);
  paid->set_status(success ? "succeeded" : "canceled");
  paid->set_completed(success);

  boost::json::array deliveries;
  for (const auto& address : payment.settings.callbackhostgrpc()) {
    const std::string target = CallbackTarget(address);
    std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
    if (tls_.Enabled()) {
      grpc::SslCredentialsOptions options;
      options.pem_root_certs = tls_.CAPEM;
      options.pem_private_key = tls_.KeyPEM;
      options.pem_cert_chain = tls_.CertPEM;
      credentials = grpc::SslCredentials(options);
    }
    auto channel = grpc::CreateChannel(target, credentials);
    auto stub = payment_callback::PaymentCallbackService::NewStub(channel);
    grpc::ClientContext context;
    // The deadline is a point in time, so it is computed anew for each address.
    context.set_deadline(std::chrono::system_clock::now() + kCallbackDeadline);
    // A gateway reports a payment within the trace of the call that opened it, so the credit
    // is logged under the trace of the top-up that asked for the link.
    if (const auto opened = customer::core::ParseTraceparent(payment.traceparent)) {
      const auto trace = customer::core::ContinueTrace(
          std::string_view(opened->trace_id.data(), opened->trace_id.size()));
      context.AddMetadata("traceparent", customer::core::OutgoingTraceparent(trace));
    }
    google::protobuf::Empty empty;
    // A failed call does not stop the loop; its code and text go into the report, as in "14: ..."
    // for an unavailable address.
    const grpc::Status status = success ? stub->OnSuccess(&context, event, &empty)
                                        : stub->OnFailure(&context, event, &empty);
    deliveries.push_back(boost::json::object{
        {"target", target},
        {"status", status.ok() ? std::string("OK")
                               : fmt::format("{}: {}", static_cast<int>(status.error_code()),
                                             status.error_message())}});
  }
  boost::json::object report{{"callback", success ? "OnSuccess" : "OnFailure"},
                             {"event", MessageJSON(event)},
                             {"deliveries", std::move(deliveries)}};
  recorder_->Add(report);
  return report;
}

GRPCListener::GRPCListener(const std::string& host, unsigned short port, grpc::Service* service)
    : host_(host) {
  grpc::ServerBuilder builder;
  // A port already in use must fail here, as it does for the HTTP stand-ins.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // An IPv6 host needs brackets to set it apart from the port: "::1" and 9000 become "[::1]:9000".
  const std::string address = host.find(':') != std::string::npos
                                  ? fmt::format("[{}]:{}", host, port)
                                  : fmt::format("{}:{}", host, port);
  // gRPC writes the port actually bound to port_, which matters when port 0 asks the system to
  // choose one.
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port_);
  // The server does not own the service, which must outlive this listener.
  builder.RegisterService(service);
  server_ = builder.BuildAndStart();
  // A failed bind shows as a null server or as a port_ still at 0.
  if (!server_ || port_ == 0) throw std::runtime_error("cannot bind " + address);
}

GRPCListener::~GRPCListener() {
  // Calls in progress get two seconds to finish and are then cancelled.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

std::string GRPCListener::Target() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

}  // namespace customer::sandbox
