#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "models/currency_list.h"

namespace customer::domain::currency {

// The currency list store as this service uses it.
class CurrencyRepository {
 public:
  virtual ~CurrencyRepository() = default;
  [[nodiscard]] virtual core::Result<models::CurrencyList> FindCurrenciesList(
      const core::Context& ctx, const std::string& name) = 0;
  [[nodiscard]] virtual core::Result<models::CurrencyList> Insert(const core::Context& ctx,
                                                                  models::CurrencyList list) = 0;
  [[nodiscard]] virtual core::Result<models::CurrencyList> ReplaceCurrencies(
      const core::Context& ctx, const models::CurrencyList& list) = 0;
};

// The one list of approved currency codes. It does not exist until the first replacement,
// and a missing list reads as an empty one.
class CurrencyService {
 public:
  // Refuses to build (std::invalid_argument) without a logger or a repository, in that order.
  CurrencyService(core::LoggerPtr logger, std::shared_ptr<CurrencyRepository> repository);

  [[nodiscard]] core::Result<std::vector<std::string>> GetCurrencies(
      const core::Context& ctx) const;
  // Replaces the codes (creating the list the first time) and gives them back as stored.
  [[nodiscard]] core::Result<std::vector<std::string>> PutCurrencies(
      const core::Context& ctx, std::vector<std::string> currencies) const;

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<CurrencyRepository> repository_;
};

namespace detail {

template <typename Store>
class CurrencyRepositoryForwarder final : public CurrencyRepository {
 public:
  explicit CurrencyRepositoryForwarder(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  core::Result<models::CurrencyList> FindCurrenciesList(const core::Context& ctx,
                                                        const std::string& name) override {
    return store_->FindCurrenciesList(ctx, name);
  }
  core::Result<models::CurrencyList> Insert(const core::Context& ctx,
                                            models::CurrencyList list) override {
    return store_->Insert(ctx, std::move(list));
  }
  core::Result<models::CurrencyList> ReplaceCurrencies(const core::Context& ctx,
                                                       const models::CurrencyList& list) override {
    return store_->ReplaceCurrencies(ctx, list);
  }

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace detail

// A view of any store with the operations above under the same names; null stays null.
template <typename Store>
[[nodiscard]] std::shared_ptr<CurrencyRepository> CurrencyRepositoryOf(
    std::shared_ptr<Store> store) {
  if (!store) return nullptr;
  return std::make_shared<detail::CurrencyRepositoryForwarder<Store>>(std::move(store));
}

}  // namespace customer::domain::currency
