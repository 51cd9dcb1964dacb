// The gateway's callbacks over loopback gRPC into the payment controller over a mocked service:
// what reaches the service, and which events are refused before anything is read or stored.
#include "api/grpc/payment_controller.h"

#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <string>

#include "callback/service.grpc.pb.h"
#include "support/grpc_loopback.h"
#include "support/locked_log.h"
#include "support/mocks.h"

namespace customer::api {
namespace {

using ::testing::_;
using ::testing::HasSubstr;
using ::testing::Return;
using ::testing::StrictMock;

class PaymentControllerTest : public ::testing::Test {
 protected:
  PaymentControllerTest()
      : service_(std::make_shared<StrictMock<testing::MockPaymentCallbackService>>()),
        controller_(std::make_shared<grpc::PaymentController>(log_.Logger(), service_)),
        server_(log_.Logger(), {controller_}),
        stub_(::payment_callback::PaymentCallbackService::NewStub(server_.Channel())) {}

  ::grpc::Status Deliver(const ::payment_callback::Event& event, bool success = true) {
    ::grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ::google::protobuf::Empty response;
    return success ? stub_->OnSuccess(&context, event, &response)
                   : stub_->OnFailure(&context, event, &response);
  }

  static ::payment_callback::Event Event(std::int64_t amount, const std::string& currency) {
    ::payment_callback::Event event;
    event.set_key("payment.success");
    event.set_message("paid");
    auto* payment = event.mutable_payment();
    payment->set_userid("u1");
    payment->set_paymentid("p-1");
    payment->set_amount(amount);
    payment->set_currency(currency);
    return event;
  }

  testing::LockedLog log_;
  std::shared_ptr<StrictMock<testing::MockPaymentCallbackService>> service_;
  std::shared_ptr<grpc::PaymentController> controller_;
  testing::LoopbackGRPC server_;
  std::unique_ptr<::payment_callback::PaymentCallbackService::Stub> stub_;
};

TEST_F(PaymentControllerTest, ASuccessReachesTheServiceAsItsEvent) {
  domain::callback::PaymentEvent seen;
  EXPECT_CALL(*service_, SuccessEvent(_, _))
      .WillOnce([&seen](const core::Context&, const domain::callback::PaymentEvent& event) {
        seen = event;
        return core::Status();
      });
  EXPECT_TRUE(Deliver(Event(10000, "RUB")).ok());
  EXPECT_EQ(seen.UserID, "u1");
  EXPECT_EQ(seen.PaymentID, "p-1");
  EXPECT_EQ(seen.Amount, 10000);
  EXPECT_EQ(seen.Currency, "RUB");
  EXPECT_EQ(seen.Key, "payment.success");
  EXPECT_EQ(seen.Message, "paid");
}

struct RefusedCase {
  std::string name;
  std::int64_t amount;
  std::string currency;
  std::string reason;
};

class PaymentControllerRefusalTest : public PaymentControllerTest,
                                     public ::testing::WithParamInterface<RefusedCase> {};

// A success is a credit: nothing below one minor unit, nothing in no currency. The strict
// mock fails the test if the service is asked at all.
TEST_P(PaymentControllerRefusalTest, ASuccessThatCannotBeACreditIsRefusedBeforeTheService) {
  const auto& c = GetParam();
  const auto status = Deliver(Event(c.amount, c.currency));
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_THAT(status.error_message(), HasSubstr("failed to send success event: "));
  EXPECT_THAT(status.error_message(), HasSubstr(c.reason));
  const auto fields =
      log_.FieldsOf("failed to send success event on <OnSuccess> of <PaymentController>");
  ASSERT_TRUE(fields.is_object());
  EXPECT_EQ(fields.at("paymentID"), "p-1");
  EXPECT_EQ(fields.at("amount"), c.amount);
}

INSTANTIATE_TEST_SUITE_P(
    Events, PaymentControllerRefusalTest,
    ::testing::Values(RefusedCase{"Zero", 0, "RUB", "amount must be positive"},
                      RefusedCase{"Negative", -1, "RUB", "amount must be positive"},
                      RefusedCase{"MostNegative", std::numeric_limits<std::int64_t>::min(), "RUB",
                                  "amount must be positive"},
                      RefusedCase{"NoCurrency", 100, "", "currency is missing"},
                      RefusedCase{"BlankCurrency", 100, " \t", "currency is missing"}),
    [](const auto& info) { return info.param.name; });

TEST_F(PaymentControllerTest, AnEventWithoutItsPaymentIsRefusedEitherWay) {
  ::payment_callback::Event event;
  event.set_key("payment.success");
  for (const bool success : {true, false}) {
    const auto status = Deliver(event, success);
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_THAT(status.error_message(), HasSubstr("event carries no payment"));
  }
}

// Bytes that are no Event: a gateway must read the answer as a fault of the call, not as "no
// such method" (gRPC's callback handlers answer Unimplemented unless the controller reads the
// bytes itself). The strict mock fails the test if anything reaches the service.
TEST_F(PaymentControllerTest, AMessageThatDoesNotParseAnswersInternalAndReachesNoService) {
  ::grpc::GenericStub stub(server_.Channel());
  // Field 3 (the payment) announces 16 bytes and carries three.
  const std::string truncated(
      "\x1a\x10"
      "abc",
      5);
  for (const std::string method : {"OnSuccess", "OnFailure"}) {
    SCOPED_TRACE(method);
    ::grpc::Slice slice(truncated);
    const ::grpc::ByteBuffer request(&slice, 1);
    ::grpc::ByteBuffer response;
    ::grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    std::promise<::grpc::Status> done;
    stub.UnaryCall(&context, "/payment_callback.PaymentCallbackService/" + method, {}, &request,
                   &response, [&done](::grpc::Status status) { done.set_value(status); });
    const auto status = done.get_future().get();
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::INTERNAL) << status.error_message();
  }
}

// A failure is only recorded, so its amount is the gateway's to report as it likes.
TEST_F(PaymentControllerTest, AFailureIsRecordedWhateverItsAmount) {
  EXPECT_CALL(*service_, FailureEvent(_, _)).WillOnce(Return(core::Status()));
  EXPECT_TRUE(Deliver(Event(0, ""), /*success=*/false).ok());
}

TEST_F(PaymentControllerTest, AServiceFailureBecomesTheStatusOfItsKind) {
  EXPECT_CALL(*service_, SuccessEvent(_, _))
      .WillOnce(Return(core::Fail("no account", core::ErrNotFound)));
  const auto status = Deliver(Event(100, "RUB"));
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "failed to send success event: no account");
}

}  // namespace
}  // namespace customer::api
