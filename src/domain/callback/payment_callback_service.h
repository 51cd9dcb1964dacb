#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "domain/history/history_service.h"
#include "domain/wallet/wallet_service.h"
#include "storage/account_repository.h"

namespace customer::domain::callback {

// A payment outcome as the gateway reported it.
struct PaymentEvent {
  std::string Key;        // history key of the record written
  std::string Message;    // history comment of the record written
  std::string PaymentID;  // the gateway's payment id, credited at most once
  std::string UserID;
  std::string Currency;
  std::int64_t Amount = 0;  // minor units of Currency
};

// What the payment gateway reports after a payment link was used.
class PaymentCallbackService {
 public:
  virtual ~PaymentCallbackService() = default;

  // Credits the payment to the user's wallet once, whatever the order, repetition or overlap
  // of its deliveries: a payment id credited before (or an empty one) is acknowledged and
  // changes nothing. Succeeds once the credit is written; its records (the top-up's and the
  // event's) are stored with it, at once or by the relay.
  [[nodiscard]] virtual core::Status SuccessEvent(const core::Context& ctx,
                                                  const PaymentEvent& event) = 0;
  // Records the failed payment under the event's user id, whether or not an account exists.
  [[nodiscard]] virtual core::Status FailureEvent(const core::Context& ctx,
                                                  const PaymentEvent& event) = 0;
};

class PaymentCallbackServiceImpl final : public PaymentCallbackService {
 public:
  // Refuses to build (std::invalid_argument) without a logger, an account repository, a
  // wallet service or a history service, checked in that order.
  PaymentCallbackServiceImpl(core::LoggerPtr logger,
                             std::shared_ptr<storage::AccountRepository> repository,
                             std::shared_ptr<wallet::WalletService> wallet_service,
                             std::shared_ptr<history::HistoryService> history_service);

  core::Status SuccessEvent(const core::Context& ctx, const PaymentEvent& event) override;
  core::Status FailureEvent(const core::Context& ctx, const PaymentEvent& event) override;

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<storage::AccountRepository> repository_;
  std::shared_ptr<wallet::WalletService> wallet_service_;
  std::shared_ptr<history::HistoryService> history_service_;
};

}  // namespace customer::domain::callback
