#include "domain/wallet/wallet_service.h"

#include <fmt/format.h>

#include <boost/json/value_from.hpp>
#include <map>
#include <random>
#include <tuple>
#include <utility>

#include "core/format.h"
#include "core/refuse.h"
#include "domain/history/history_service.h"
#include "storage/errors.h"

namespace customer::domain::wallet {
namespace {

constexpr const char* kComponent = "WalletService";

core::Field TextField(std::string_view name, std::string_view value) {
  return {std::string(name), boost::json::value(value)};
}

// A blank stored currency counts as the internal one, and is stored as such once changed.
std::string EffectiveCurrency(const models::Wallet& wallet) {
  return core::IsBlank(wallet.Currency) ? std::string(kInternalCurrency) : wallet.Currency;
}

// Conversions made within one operation. A retry after a concurrent change asks again only
// for an amount or a currency pair not converted before; the two conversions of a top-up
// keep separate memories so that each is still asked once.
class Conversions {
 public:
  Conversions(const peers::CurrencyClient& client, const core::Context& ctx)
      : client_(client), ctx_(ctx) {}

  core::Result<std::int64_t> Translate(int slot, std::int64_t amount, const std::string& from,
                                       const std::string& to) {
    const auto key = std::make_tuple(slot, amount, from, to);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    auto converted =
        client_.Translate(ctx_, peers::TranslateCurrency{.Money = amount, .From = from, .To = to});
    if (converted) memo_.emplace(key, *converted);
    return converted;
  }

 private:
  const peers::CurrencyClient& client_;
  const core::Context& ctx_;
  std::map<std::tuple<int, std::int64_t, std::string, std::string>, std::int64_t> memo_;
};

// A value that does not fit the wallet's signed 64-bit fields: nothing is written.
std::unexpected<core::Error> OutOfRange(std::string_view operation, std::string_view what) {
  return core::Fail(fmt::format("{} out of range on <{}> of <{}>: {}", what, operation, kComponent,
                                core::ErrInternalError.Text()),
                    core::ErrInternalError);
}

bool ChangedConcurrently(const core::Error& error) {
  return error.Is(storage::ErrChangedConcurrently);
}

// Waits a short random time that grows with the attempt, so racing writers spread out;
// false when the request ended meanwhile.
bool BackOff(const core::Context& ctx, int attempt, std::chrono::milliseconds step) {
  thread_local std::mt19937 rng{std::random_device{}()};
  const auto ceiling = step.count() * static_cast<std::int64_t>(attempt) * 1000;
  std::uniform_int_distribution<std::int64_t> pick(0, ceiling > 0 ? ceiling : 1);
  return !ctx.WaitFor(std::chrono::microseconds(pick(rng)));
}

}  // namespace

bool IsPaymentAlreadyCredited(const core::Error& error) {
  return error.Is(storage::ErrPaymentAlreadyCredited);
}

WalletServiceImpl::WalletServiceImpl(core::LoggerPtr logger,
                                     std::shared_ptr<storage::AccountRepository> repository,
                                     std::shared_ptr<const peers::CurrencyClient> currency_client,
                                     std::shared_ptr<history::HistoryService> history_service,
                                     std::shared_ptr<core::TaskGroup> background,
                                     WalletServiceSettings settings, core::Metrics* metrics)
    : logger_(std::move(logger)),
      repository_(std::move(repository)),
      currency_client_(std::move(currency_client)),
      history_service_(std::move(history_service)),
      background_(std::move(background)),
      settings_(settings),
      metrics_(metrics) {
  if (!logger_) core::RefuseToBuild("logger is nil on <New (wallet service)>");
  if (!repository_) core::RefuseToBuild("repository is nil on <New (wallet service)>");
  if (!currency_client_) core::RefuseToBuild("CurrencyClient is nil on <New (wallet service)>");
  if (!history_service_) core::RefuseToBuild("HistoryService is nil on <New (wallet service)>");
  if (!background_) core::RefuseToBuild("task group is nil on <New (wallet service)>");
  if (settings_.MaxAttempts < 1) settings_.MaxAttempts = 1;
}

bool WalletServiceImpl::RetryAfterConflict(const core::Error& error, int attempt) const {
  if (!ChangedConcurrently(error)) return false;
  const bool retry = attempt < settings_.MaxAttempts;
  if (metrics_ && retry) metrics_->WalletConflictRetried();
  if (metrics_ && !retry) metrics_->WalletConflictGaveUp();
  return retry;
}

core::Result<models::Account> WalletServiceImpl::ReplenishAccountWallet(
    const core::Context& ctx, const wallet::ReplenishAccountWallet& request) {
  constexpr const char* kOperation = "ReplenishAccountWallet";
  const std::string& user_id = request.Account.UserID;
  const bool paid_internal = request.Currency == kInternalCurrency;
  Conversions conversions(*currency_client_, ctx);
  models::Account account = request.Account;

  for (int attempt = 1;; ++attempt) {
    const models::Wallet& from = account.Wallet;
    const std::string currency = EffectiveCurrency(from);

    std::int64_t credit_cash = request.Cash;
    if (request.Currency != currency) {
      auto converted = conversions.Translate(0, request.Cash, request.Currency, currency);
      if (!converted) {
        logger_->Error("failed to translate cash on <ReplenishAccountWallet> of <WalletService>",
                       {core::ErrorField(converted.error())});
        return core::Fail(converted.error());
      }
      credit_cash = *converted;
    }
    std::int64_t credit_money = request.Cash;
    if (!paid_internal) {
      auto converted = conversions.Translate(1, request.Cash, request.Currency, kInternalCurrency);
      if (!converted) {
        logger_->Error("failed to translate money on <ReplenishAccountWallet> of <WalletService>",
                       {core::ErrorField(converted.error())});
        return core::Fail(converted.error());
      }
      credit_money = *converted;
    }

    models::Wallet to = from;
    to.Currency = currency;
    to.LastPaymentID = request.PaymentID;
    if (__builtin_add_overflow(from.Cash, credit_cash, &to.Cash) ||
        __builtin_add_overflow(from.Money, credit_money, &to.Money) ||
        __builtin_add_overflow(from.PurchasesAmount, credit_money, &to.PurchasesAmount)) {
      logger_->Error("credit out of range on <ReplenishAccountWallet> of <WalletService>",
                     {TextField("userID", user_id),
                      {"Cash", credit_cash},
                      {"Money", credit_money},
                      {"wallet", boost::json::value_from(from)}});
      return OutOfRange(kOperation, "wallet after the credit");
    }

    auto updated = repository_->ChangeWalletIfUnchanged(
        ctx, user_id,
        storage::WalletChange{
            .From = from, .To = to, .PaymentID = request.PaymentID, .AccountID = account.ID});
    if (!updated && RetryAfterConflict(updated.error(), attempt)) {
      if (!BackOff(ctx, attempt, settings_.BackoffStep)) return core::Fail(updated.error());
      auto fresh = repository_->FindByUserID(ctx, user_id);
      if (!fresh) {
        logger_->Error("failed to find account on <ReplenishAccountWallet> of <WalletService>",
                       {core::ErrorField(fresh.error()), TextField("userID", user_id)});
        return core::Fail(fresh.error());
      }
      account = std::move(*fresh);
      continue;
    }
    if (!updated) {
      if (IsPaymentAlreadyCredited(updated.error())) {
        logger_->Info("payment already credited on <ReplenishAccountWallet> of <WalletService>",
                      {TextField("userID", user_id), TextField("paymentID", request.PaymentID)});
        return core::Fail(updated.error());
      }
      core::Logger::Fields fields{core::ErrorField(updated.error()),
                                  TextField("Currency", currency),
                                  {"Money", to.Money},
                                  {"Cash", to.Cash}};
      if (!paid_internal) fields.push_back({"Is currensy equal internal", false});
      logger_->Error("failed to replenish wallet on <ReplenishAccountWallet> of <WalletService>",
                     fields);
      return core::Fail(updated.error());
    }

    models::History record;
    record.UserID = user_id;
    record.Key = "replenishWallet";
    record.Comment = paid_internal ? "Успешное пополнение средств (Без конвертации валюты)"
                                   : "Успешное пополнение средств (C конвертацией валюты)";
    record.RawDetails = fmt::format("{}{}", request.Cash, request.Currency);
    background_->Go([history = history_service_, logger = logger_,
                     record = std::move(record)](const core::Context& task_ctx) -> core::Status {
      auto stored = history->CreateHistory(task_ctx, record);
      if (!stored) {
        logger->Error("failed to insert history on <ReplenishAccountWallet> of <WalletService>",
                      {core::ErrorField(stored.error())});
      }
      return stored ? core::Status{} : core::Fail(stored.error());
    });
    return updated;
  }
}

core::Result<models::Account> WalletServiceImpl::WithdrawAccountWalletMoney(
    const core::Context& ctx, const WithdrawAccountWallet& request) {
  constexpr const char* kOperation = "WithdrawAccountWalletMoney";
  const std::string& user_id = request.Account.UserID;
  Conversions conversions(*currency_client_, ctx);
  models::Account account = request.Account;

  for (int attempt = 1;; ++attempt) {
    const models::Wallet& from = account.Wallet;
    const std::string currency = EffectiveCurrency(from);

    // Checked against the very wallet this debit replaces: a debit that lost a race to
    // another is checked again against the balance that other one left.
    if (request.RequireFunds && request.Money > from.Money) {
      const __int128 shortfall = static_cast<__int128>(request.Money) - from.Money;
      logger_->Error("insufficient funds on <WithdrawAccountWalletMoney> of <WalletService>",
                     {TextField("userID", user_id),
                      {"Money", request.Money},
                      {"wallet", boost::json::value_from(from)}});
      return core::Fail(fmt::format("insufficient funds: {}", shortfall),
                        core::ErrInsufficientFunds);
    }

    std::int64_t debit_cash = request.Money;
    if (currency != kInternalCurrency) {
      auto converted = conversions.Translate(0, request.Money, kInternalCurrency, currency);
      if (!converted) {
        logger_->Error(
            "failed to translate money on <WithdrawAccountWalletMoney> of <WalletService>",
            {core::ErrorField(converted.error())});
        return core::Fail(converted.error());
      }
      debit_cash = *converted;
    }

    models::Wallet to = from;
    to.Currency = currency;
    if (__builtin_sub_overflow(from.Cash, debit_cash, &to.Cash) ||
        __builtin_sub_overflow(from.Money, request.Money, &to.Money) ||
        __builtin_add_overflow(from.Spent, request.Money, &to.Spent)) {
      logger_->Error("debit out of range on <WithdrawAccountWalletMoney> of <WalletService>",
                     {TextField("userID", user_id),
                      {"Cash", debit_cash},
                      {"Money", request.Money},
                      {"wallet", boost::json::value_from(from)}});
      return OutOfRange(kOperation, "wallet after the debit");
    }

    auto updated = repository_->ChangeWalletIfUnchanged(
        ctx, user_id,
        storage::WalletChange{.From = from, .To = to, .PaymentID = {}, .AccountID = account.ID});
    if (!updated && RetryAfterConflict(updated.error(), attempt)) {
      if (!BackOff(ctx, attempt, settings_.BackoffStep)) return core::Fail(updated.error());
      auto fresh = repository_->FindByUserID(ctx, user_id);
      if (!fresh) {
        logger_->Error("failed to find account on <WithdrawAccountWalletMoney> of <WalletService>",
                       {core::ErrorField(fresh.error()), TextField("userID", user_id)});
        return core::Fail(fresh.error());
      }
      account = std::move(*fresh);
      continue;
    }
    if (!updated) {
      logger_->Error("failed to withdraw money on <WithdrawAccountWalletMoney> of <WalletService>",
                     {core::ErrorField(updated.error()),
                      TextField("Currency", currency),
                      {"Money", to.Money},
                      {"Cash", to.Cash}});
    }
    return updated;
  }
}

core::Result<models::Account> WalletServiceImpl::ChangeCurrency(const core::Context& ctx,
                                                                const std::string& user_id,
                                                                const std::string& currency) {
  auto account = repository_->FindByUserID(ctx, user_id);
  Conversions conversions(*currency_client_, ctx);
  for (int attempt = 1;; ++attempt) {
    if (!account) {
      logger_->Error("failed to find account on <ChangeCurrency> of <WalletService>",
                     {core::ErrorField(account.error()), TextField("userID", user_id),
                      TextField("currency", currency)});
      return core::Fail(account.error());
    }
    const models::Wallet& from = account->Wallet;
    // A new wallet's blank code means the internal currency; asking the converter about ""
    // would refuse every first change. The call is made even for the currency the wallet
    // already has.
    auto cash = conversions.Translate(0, from.Cash, EffectiveCurrency(from), currency);
    if (!cash) {
      logger_->Error("failed to translate currency on <ChangeCurrency> of <WalletService>",
                     {core::ErrorField(cash.error())});
      return core::Fail(cash.error());
    }
    models::Wallet to = from;
    to.Cash = *cash;
    to.Currency = currency;

    auto updated = repository_->ChangeWalletIfUnchanged(
        ctx, user_id,
        storage::WalletChange{.From = from, .To = to, .PaymentID = {}, .AccountID = account->ID});
    if (!updated && RetryAfterConflict(updated.error(), attempt)) {
      if (!BackOff(ctx, attempt, settings_.BackoffStep)) return core::Fail(updated.error());
      account = repository_->FindByUserID(ctx, user_id);
      continue;
    }
    if (!updated) {
      logger_->Error("failed to update wallet on <ChangeCurrency> of <WalletService>",
                     {core::ErrorField(updated.error())});
    }
    return updated;
  }
}

}  // namespace customer::domain::wallet
