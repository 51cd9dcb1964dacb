#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "treasurer/service.pb.h"

namespace customer::peers {

namespace detail {
class PeerChannel;
}  // namespace detail

// The payment gateway's gRPC address, used unchanged: host and port or any gRPC target.
struct PaymentClientSettings {
  std::string HostGRPC;
  core::PeerMetrics Metrics;  // records nothing unless wiring resolves it
};

// The payment gateway: one operation per payment method this service opens (the gateway's
// B2B, SBP and installment methods are never called), each giving the link to pay at
// (an empty link as an empty text), or ErrInternalError whatever went wrong (its text
// carries the gateway's status). Requests are forwarded unchanged.
class PaymentClient {
 public:
  virtual ~PaymentClient() = default;

  [[nodiscard]] virtual core::Result<std::string> GetPaymentLinkBankCard(
      const core::Context& ctx, const treasurer::GetBankCardPaymentLinkRequest& request) const = 0;
  [[nodiscard]] virtual core::Result<std::string> GetPaymentLinkYooMoney(
      const core::Context& ctx, const treasurer::GetPaymentLinkBody& request) const = 0;
  [[nodiscard]] virtual core::Result<std::string> GetPaymentLinkQIWI(
      const core::Context& ctx, const treasurer::GetPhonePaymentLinkRequest& request) const = 0;
  [[nodiscard]] virtual core::Result<std::string> GetPaymentLinkSberPay(
      const core::Context& ctx, const treasurer::GetPhonePaymentLinkRequest& request) const = 0;
  [[nodiscard]] virtual core::Result<std::string> GetPaymentLinkAlfaClick(
      const core::Context& ctx, const treasurer::GetLoginPaymentLinkRequest& request) const = 0;
  [[nodiscard]] virtual core::Result<std::string> GetPaymentLinkTinkoff(
      const core::Context& ctx, const treasurer::GetPaymentLinkBody& request) const = 0;
  [[nodiscard]] virtual core::Result<std::string> GetPaymentLinkMobile(
      const core::Context& ctx, const treasurer::GetPhonePaymentLinkRequest& request) const = 0;
  [[nodiscard]] virtual core::Result<std::string> GetPaymentLinkCash(
      const core::Context& ctx, const treasurer::GetPhonePaymentLinkRequest& request) const = 0;
};

// Keeps one plaintext connection to the service for all of its calls, replaced when a call
// finds it broken; each call still carries its own deadline.
class GRPCPaymentClient final : public PaymentClient {
 public:
  // Refuses to build (std::invalid_argument) without a logger or with a blank host.
  GRPCPaymentClient(core::LoggerPtr logger, PaymentClientSettings settings);

  [[nodiscard]] core::Result<std::string> GetPaymentLinkBankCard(
      const core::Context& ctx,
      const treasurer::GetBankCardPaymentLinkRequest& request) const override;
  [[nodiscard]] core::Result<std::string> GetPaymentLinkYooMoney(
      const core::Context& ctx, const treasurer::GetPaymentLinkBody& request) const override;
  [[nodiscard]] core::Result<std::string> GetPaymentLinkQIWI(
      const core::Context& ctx,
      const treasurer::GetPhonePaymentLinkRequest& request) const override;
  [[nodiscard]] core::Result<std::string> GetPaymentLinkSberPay(
      const core::Context& ctx,
      const treasurer::GetPhonePaymentLinkRequest& request) const override;
  [[nodiscard]] core::Result<std::string> GetPaymentLinkAlfaClick(
      const core::Context& ctx,
      const treasurer::GetLoginPaymentLinkRequest& request) const override;
  [[nodiscard]] core::Result<std::string> GetPaymentLinkTinkoff(
      const core::Context& ctx, const treasurer::GetPaymentLinkBody& request) const override;
  [[nodiscard]] core::Result<std::string> GetPaymentLinkMobile(
      const core::Context& ctx,
      const treasurer::GetPhonePaymentLinkRequest& request) const override;
  [[nodiscard]] core::Result<std::string> GetPaymentLinkCash(
      const core::Context& ctx,
      const treasurer::GetPhonePaymentLinkRequest& request) const override;

 private:
  template <typename Request, typename Method>
  [[nodiscard]] core::Result<std::string> Link(std::string_view operation, const core::Context& ctx,
                                               const Request& request, Method method) const;

  core::LoggerPtr logger_;
  std::shared_ptr<detail::PeerChannel> channel_;
  PaymentClientSettings settings_;
};

[[nodiscard]] std::shared_ptr<PaymentClient> NewPaymentClient(core::LoggerPtr logger,
                                                              PaymentClientSettings settings);

}  // namespace customer::peers
