#pragma once

#include <memory>
#include <string>

#include "core/logger.h"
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
  // Refuses to build (std::invalid_argument) without a logger or a wallet service, in that
  // order.
  WalletController(core::LoggerPtr logger, std::shared_ptr<domain::wallet::WalletService> service);

  http::Response ChangeCurrency(const http::Request& request);
  // Not served yet: answers 501.
  http::Response RequestMoney(const http::Request& request);

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<domain::wallet::WalletService> service_;
};

}  // namespace customer::api::rest
