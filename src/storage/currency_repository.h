#pragma once

#include <memory>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "models/currency_list.h"
#include "storage/mongo.h"

namespace customer::storage {

// The currency store as its consumers see it and tests mock it; MongoCurrencyRepository
// implements it.
class CurrencyRepository {
 public:
  virtual ~CurrencyRepository() = default;

  virtual core::Result<models::CurrencyList> FindCurrenciesList(const core::Context& ctx,
                                                                std::string_view name) = 0;
  // Replaces the codes of the live list named list.Name; never creates a list.
  virtual core::Result<models::CurrencyList> ReplaceCurrencies(
      const core::Context& ctx, const models::CurrencyList& list) = 0;
  virtual core::Result<models::CurrencyList> Insert(const core::Context& ctx,
                                                    models::CurrencyList list) = 0;
};

struct CurrencyRepositoryDeps {
  core::LoggerPtr Logger;
  Collection MongoDB;
};

// The only reader and writer of the "currency_lists" collection.
class MongoCurrencyRepository final : public CurrencyRepository {
 public:
  // Throws std::invalid_argument when a dependency is missing.
  explicit MongoCurrencyRepository(CurrencyRepositoryDeps deps);

  core::Result<models::CurrencyList> FindCurrenciesList(const core::Context& ctx,
                                                        std::string_view name) override;
  core::Result<models::CurrencyList> ReplaceCurrencies(const core::Context& ctx,
                                                       const models::CurrencyList& list) override;
  core::Result<models::CurrencyList> Insert(const core::Context& ctx,
                                            models::CurrencyList list) override;

 private:
  core::LoggerPtr logger_;
  Collection mongo_;
};

[[nodiscard]] std::shared_ptr<CurrencyRepository> NewCurrencyRepository(
    CurrencyRepositoryDeps deps);

}  // namespace customer::storage
