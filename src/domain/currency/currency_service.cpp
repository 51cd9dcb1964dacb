/*
 * Reads and replaces the one stored list of currency codes, kept in the repository under the fixed
 * name models::kCurrencyListName. A read turns a not-found answer into an empty list, while a
 * write tries to replace first and inserts when there was nothing to replace. Other repository
 * errors are logged and handed on to the caller.
 */
#include "domain/currency/currency_service.h"

#include <stdexcept>

#include "core/refuse.h"

namespace customer::domain::currency {
namespace {}  // namespace

CurrencyServiceImpl::CurrencyServiceImpl(core::LoggerPtr logger,
                                         std::shared_ptr<storage::CurrencyRepository> repository)
    : logger_(std::move(logger)), repository_(std::move(repository)) {
  // The checks test the members because the parameters have already been moved from.
  if (!logger_) core::RefuseToBuild("logger is nil on <New (currency service)>");
  if (!repository_) core::RefuseToBuild("repository is nil on <New (currency service)>");
}

core::Result<std::vector<std::string>> CurrencyServiceImpl::GetCurrencies(
    const core::Context& ctx) const {
  auto list = repository_->FindCurrenciesList(ctx, std::string(models::kCurrencyListName));
  if (!list) {
    if (list.error().IsType(core::ErrNotFound)) return std::vector<std::string>{};
    logger_->Error("failed to get currencies on <GetCurrencies> of <CurrencyService>",
                   {core::ErrorField(list.error())});
    return core::Fail(list.error());
  }
  return std::move(list->Currencies);
}

core::Result<std::vector<std::string>> CurrencyServiceImpl::PutCurrencies(
    const core::Context& ctx, std::vector<std::string> currencies) const {
  models::CurrencyList list;
  list.Name = std::string(models::kCurrencyListName);
  list.Currencies = std::move(currencies);

  // Passed without a move, since the insert below still needs the list when nothing is found.
  auto replaced = repository_->ReplaceCurrencies(ctx, list);
  if (replaced) return std::move(replaced->Currencies);
  // Not-found alone goes on to the insert; after another error it is unknown whether a list
  // exists.
  if (!replaced.error().IsType(core::ErrNotFound)) {
    logger_->Error("failed to put currencies on <PutCurrencies> of <CurrencyService>",
                   {core::ErrorField(replaced.error())});
    return core::Fail(replaced.error());
  }

  // No list yet: this first replacement creates it.
  auto inserted = repository_->Insert(ctx, std::move(list));
  if (!inserted) {
    logger_->Error("failed to insert new currency list on <PutCurrencies> of <CurrencyService>",
                   {core::ErrorField(inserted.error())});
    return core::Fail(inserted.error());
  }
  return std::move(inserted->Currencies);
}

}  // namespace customer::domain::currency
