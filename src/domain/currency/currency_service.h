#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "models/currency_list.h"
#include "storage/currency_repository.h"

namespace customer::domain::currency {

// The one list of approved currency codes. It does not exist until the first replacement,
// and a missing list reads as an empty one. What controllers see and tests mock;
// CurrencyServiceImpl below implements it.
class CurrencyService {
 public:
  virtual ~CurrencyService() = default;

  [[nodiscard]] virtual core::Result<std::vector<std::string>> GetCurrencies(
      const core::Context& ctx) const = 0;
  // Replaces the codes (creating the list the first time) and gives them back as stored.
  [[nodiscard]] virtual core::Result<std::vector<std::string>> PutCurrencies(
      const core::Context& ctx, std::vector<std::string> currencies) const = 0;
};

class CurrencyServiceImpl final : public CurrencyService {
 public:
  // Refuses to build (std::invalid_argument) without a logger or a repository, in that order.
  CurrencyServiceImpl(core::LoggerPtr logger,
                      std::shared_ptr<storage::CurrencyRepository> repository);

  [[nodiscard]] core::Result<std::vector<std::string>> GetCurrencies(
      const core::Context& ctx) const override;
  [[nodiscard]] core::Result<std::vector<std::string>> PutCurrencies(
      const core::Context& ctx, std::vector<std::string> currencies) const override;

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<storage::CurrencyRepository> repository_;
};

}  // namespace customer::domain::currency
