#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "http/request.h"
#include "http/response.h"

namespace customer::api::rest {

// The currency list operations the REST routes call.
class CurrencyService {
 public:
  virtual ~CurrencyService() = default;
  [[nodiscard]] virtual core::Result<std::vector<std::string>> GetCurrencies(
      const core::Context& ctx) = 0;
  [[nodiscard]] virtual core::Result<std::vector<std::string>> PutCurrencies(
      const core::Context& ctx, std::vector<std::string> currencies) = 0;
};

// GET /currencies (open to anyone) and PUT /currencies (managers only).
class CurrencyController final {
 public:
  // Refuses to build (std::invalid_argument) without a logger or a service, in that order.
  CurrencyController(core::LoggerPtr logger, std::shared_ptr<CurrencyService> service);

  http::Response GetCurrencies(const http::Request& request);
  http::Response PutCurrencies(const http::Request& request);

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<CurrencyService> service_;
};

namespace detail {

template <typename Service>
class CurrencyServiceForwarder final : public CurrencyService {
 public:
  explicit CurrencyServiceForwarder(std::shared_ptr<Service> service)
      : service_(std::move(service)) {}
  core::Result<std::vector<std::string>> GetCurrencies(const core::Context& ctx) override {
    return service_->GetCurrencies(ctx);
  }
  core::Result<std::vector<std::string>> PutCurrencies(
      const core::Context& ctx, std::vector<std::string> currencies) override {
    return service_->PutCurrencies(ctx, std::move(currencies));
  }

 private:
  std::shared_ptr<Service> service_;
};

}  // namespace detail

// A view of any service with the operations above under the same names (the domain's
// CurrencyService); null stays null, which the constructor then refuses.
template <typename Service>
[[nodiscard]] std::shared_ptr<CurrencyService> CurrencyServiceOf(std::shared_ptr<Service> service) {
  if (!service) return nullptr;
  return std::make_shared<detail::CurrencyServiceForwarder<Service>>(std::move(service));
}

}  // namespace customer::api::rest
