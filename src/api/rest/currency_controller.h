#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "domain/currency/currency_service.h"
#include "http/request.h"
#include "http/response.h"

namespace customer::api::rest {

// GET /currencies (open to anyone) and PUT /currencies (managers only).
class CurrencyController final {
 public:
  // Refuses to build (std::invalid_argument) without a logger or a service, in that order.
  CurrencyController(core::LoggerPtr logger,
                     std::shared_ptr<const domain::currency::CurrencyService> service);

  http::Response GetCurrencies(const http::Request& request);
  http::Response PutCurrencies(const http::Request& request);

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<const domain::currency::CurrencyService> service_;
};

}  // namespace customer::api::rest
