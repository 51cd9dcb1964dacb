#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "models/payment_link.h"
#include "peers/auth_client.h"
#include "peers/payment_client.h"

namespace customer::domain::payment {

// A link request as the service takes it: the bound body, the caller's address as the
// customer's IP, and the user id of the token.
struct GetPaymentLinkRequest {
  models::GetPaymentLinkBody Body;
  std::string ClientIP;
  std::string UserID;
};

// Where the payment gateway reports the outcome: this service's public gRPC address.
struct PaymentServiceSettings {
  std::string CallbackHostGRPC;
};

// Refuses a body that misses what its payment method needs (ErrInvalidArgs), before any peer
// is asked. Only presence and non-blankness are looked at; an absent body is refused with
// "request body is empty".
[[nodiscard]] core::Status ValidateGetPaymentLinkBody(const models::GetPaymentLinkBody* body);

// Turns a customer's wish to top up into a link to the payment provider's page. Nothing is
// stored: the money arrives later through the gateway's callback.
class PaymentService {
 public:
  virtual ~PaymentService() = default;

  // The link, or the auth client's error for an unknown user, ErrInvalidArgs "invalid payment
  // method type" for a method this service does not offer, or the gateway client's error.
  [[nodiscard]] virtual core::Result<std::string> GetPaymentLink(
      const core::Context& ctx, const GetPaymentLinkRequest& request) = 0;
};

class PaymentServiceImpl final : public PaymentService {
 public:
  // Refuses to build (std::invalid_argument) without a logger, a callback address, a payment
  // client or an auth client, checked in that order.
  PaymentServiceImpl(core::LoggerPtr logger, PaymentServiceSettings settings,
                     std::shared_ptr<const peers::PaymentClient> payment_client,
                     std::shared_ptr<const peers::AuthClient> auth_client);

  core::Result<std::string> GetPaymentLink(const core::Context& ctx,
                                           const GetPaymentLinkRequest& request) override;

  // One operation per offered method; each asks its gateway method without looking at the type.
  [[nodiscard]] core::Result<std::string> GetPaymentLinkBankCard(
      const core::Context& ctx, const GetPaymentLinkRequest& request) const;
  [[nodiscard]] core::Result<std::string> GetPaymentLinkYooMoney(
      const core::Context& ctx, const GetPaymentLinkRequest& request) const;
  [[nodiscard]] core::Result<std::string> GetPaymentLinkQIWI(
      const core::Context& ctx, const GetPaymentLinkRequest& request) const;
  [[nodiscard]] core::Result<std::string> GetPaymentLinkSberPay(
      const core::Context& ctx, const GetPaymentLinkRequest& request) const;
  [[nodiscard]] core::Result<std::string> GetPaymentLinkAlfaClick(
      const core::Context& ctx, const GetPaymentLinkRequest& request) const;
  [[nodiscard]] core::Result<std::string> GetPaymentLinkTinkoff(
      const core::Context& ctx, const GetPaymentLinkRequest& request) const;
  [[nodiscard]] core::Result<std::string> GetPaymentLinkMobile(
      const core::Context& ctx, const GetPaymentLinkRequest& request) const;
  [[nodiscard]] core::Result<std::string> GetPaymentLinkCash(
      const core::Context& ctx, const GetPaymentLinkRequest& request) const;

 private:
  [[nodiscard]] treasurer::MainPaymentSettings MainSettings(
      const GetPaymentLinkRequest& request) const;
  [[nodiscard]] core::Result<std::string> Logged(core::Result<std::string> link,
                                                 std::string_view failure_message) const;

  core::LoggerPtr logger_;
  PaymentServiceSettings settings_;
  std::shared_ptr<const peers::PaymentClient> payment_client_;
  std::shared_ptr<const peers::AuthClient> auth_client_;
};

}  // namespace customer::domain::payment
