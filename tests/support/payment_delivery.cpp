/*
 * Builds a payment event and sends it to the callback service in one blocking call, returning the
 * gRPC status for the test to judge. PaymentEvent sets the key to payment.success in every case;
 * only DeliverPayment's flag chooses the method called.
 */
#include "support/payment_delivery.h"

#include <chrono>

#include "callback/service.grpc.pb.h"

namespace customer::testing {

payment_callback::Event PaymentEvent(const std::string& user, const std::string& payment_id,
                                     std::int64_t amount, const std::string& currency) {
  payment_callback::Event event;
  event.set_key("payment.success");
  event.set_message("paid " + payment_id);
  auto* payment = event.mutable_payment();
  payment->set_userid(user);
  payment->set_paymentid(payment_id);
  payment->set_amount(amount);
  payment->set_currency(currency);
  return event;
}

grpc::Status DeliverPayment(const std::string& target, const payment_callback::Event& event,
                            bool success) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = payment_callback::PaymentCallbackService::NewStub(channel);
  grpc::ClientContext context;
  // Without a deadline the call could wait forever on a server that accepts it but never replies.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  google::protobuf::Empty empty;
  return success ? stub->OnSuccess(&context, event, &empty)
                 : stub->OnFailure(&context, event, &empty);
}

}  // namespace customer::testing
