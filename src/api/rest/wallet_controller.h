#pragma once

#include <memory>
#include <string>

#include "core/logger.h"
#include "domain/payment/payment_service.h"
#include "domain/wallet/wallet_service.h"
#include "http/request.h"
#include "http/response.h"

namespace customer::api::rest {

// The body of PATCH /wallet.
struct ChangeCurrencyBody {
  std::string Currency;  // "currency"
};
ChangeCurrencyBody tag_invoke(const boost::json::value_to_tag<ChangeCurrencyBody>&,
                              const boost::json::value& value);

// PATCH /wallet (display currency) and POST /wallet (payment link).
class WalletController final {
 public:
  // Refuses to build (std::invalid_argument) without a logger, a wallet service or a payment
  // service, in that order.
  WalletController(core::LoggerPtr logger, std::shared_ptr<domain::wallet::WalletService> service,
                   std::shared_ptr<domain::payment::PaymentService> payment_service);

  http::Response ChangeCurrency(const http::Request& request);
  // Answers {"link": ...}, the page at which the customer pays to top up the wallet.
  http::Response RequestMoney(const http::Request& request);

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<domain::wallet::WalletService> service_;
  std::shared_ptr<domain::payment::PaymentService> payment_service_;
};

}  // namespace customer::api::rest
