#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discount/service.grpc.pb.h"
#include "recorder.h"
#include "seed.h"
#include "treasurer/service.grpc.pb.h"

namespace customer::sandbox {

// The discount service: ApplyDiscounts answers the sum of the products' prices less the
// percentage of the first rule whose status equals the customer's type (none: no discount).
class DiscountPeer final : public discount::DiscountService::Service {
 public:
  DiscountPeer(std::vector<DiscountRule> rules, std::shared_ptr<Recorder> recorder);

  grpc::Status ApplyDiscounts(grpc::ServerContext* context,
                              const discount::ApplyDiscountRequest* request,
                              discount::ApplyDiscountResponse* response) override;

 private:
  std::vector<DiscountRule> rules_;
  std::shared_ptr<Recorder> recorder_;
};

// How the gateway stand-in calls the service's callbacks: plaintext when empty, otherwise TLS
// that trusts `CAPEM` for the service's certificate and presents the client certificate
// `CertPEM` with its key `KeyPEM`, as a gateway with its own certificate does.
struct CallbackTLS {
  std::string CertPEM;
  std::string KeyPEM;
  std::string CAPEM;
  [[nodiscard]] bool Enabled() const { return !CAPEM.empty(); }
};

// The payment gateway: every method answers a link <LinkBase><method>/<payment id>. It keeps
// each payment it opened and can report it to the callback addresses the request carried,
// on request (Report) or by itself after a delay.
class PaymentPeer final : public treasurer::TreasurerService::Service {
 public:
  PaymentPeer(boost::asio::io_context& io, PaymentSettings settings,
              std::shared_ptr<Recorder> recorder, CallbackTLS tls = {});

  // Reports payment `index` (the latest when negative) as "success" or "failure" to every
  // callback address it was opened with; gives a description of what happened.
  boost::json::object Report(std::int64_t index, const std::string& outcome);

#define CUSTOMER_SANDBOX_METHOD(Name, Request)                                       \
  grpc::Status Name(grpc::ServerContext* context, const treasurer::Request* request, \
                    treasurer::GetPaymentLinkResponse* response) override {          \
    return Open(*context, #Name, *request, request->mainsettings(), response);       \
  }
  CUSTOMER_SANDBOX_METHOD(GetPaymentLinkBankCard, GetBankCardPaymentLinkRequest)
  CUSTOMER_SANDBOX_METHOD(GetPaymentLinkYooMoney, GetPaymentLinkBody)
  CUSTOMER_SANDBOX_METHOD(GetPaymentLinkQIWI, GetPhonePaymentLinkRequest)
  CUSTOMER_SANDBOX_METHOD(GetPaymentLinkSberPay, GetPhonePaymentLinkRequest)
  CUSTOMER_SANDBOX_METHOD(GetPaymentLinkAlfaClick, GetLoginPaymentLinkRequest)
  CUSTOMER_SANDBOX_METHOD(GetPaymentLinkTinkoff, GetPaymentLinkBody)
  CUSTOMER_SANDBOX_METHOD(GetPaymentLinkSberbankB2B, GetB2BPaymentLinkRequest)
  CUSTOMER_SANDBOX_METHOD(GetPaymentLinkSBP, GetPaymentLinkBody)
  CUSTOMER_SANDBOX_METHOD(GetPaymentLinkMobile, GetPhonePaymentLinkRequest)
  CUSTOMER_SANDBOX_METHOD(GetPaymentLinkCash, GetPhonePaymentLinkRequest)
  CUSTOMER_SANDBOX_METHOD(GetPaymentLinkInstallments, GetPaymentLinkBody)
#undef CUSTOMER_SANDBOX_METHOD

 private:
  struct Payment {
    std::string id;
    std::string method;
    treasurer::MainPaymentSettings settings;
    std::string traceparent;  // as the call that opened it carried it
  };

  grpc::Status Open(const grpc::ServerContext& context, const std::string& method,
                    const google::protobuf::Message& request,
                    const treasurer::MainPaymentSettings& settings,
                    treasurer::GetPaymentLinkResponse* response);
  boost::json::object Send(const Payment& payment, const std::string& outcome);

  boost::asio::io_context& io_;
  PaymentSettings settings_;
  std::shared_ptr<Recorder> recorder_;
  CallbackTLS tls_;
  std::mutex mutex_;
  std::vector<Payment> payments_;  // the latest Recorder::kLimit
  std::uint64_t next_ = 1;
};

// A gRPC server for the stand-ins, bound at construction.
class GRPCListener {
 public:
  GRPCListener(const std::string& host, unsigned short port, grpc::Service* service);
  ~GRPCListener();
  [[nodiscard]] int Port() const { return port_; }
  // "<host>:<port>", the target to configure the service with.
  [[nodiscard]] std::string Target() const;

 private:
  std::string host_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// The traceparent metadata a call carried, empty when none.
[[nodiscard]] std::string ReceivedTraceparent(const grpc::ServerContext& context);

// A message as JSON, the way the stand-ins record it.
[[nodiscard]] boost::json::value MessageJSON(const google::protobuf::Message& message);

}  // namespace customer::sandbox
