#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "core/task_group.h"
#include "models/account.h"
#include "peers/currency_client.h"
#include "storage/account_repository.h"

namespace customer::domain::history {
class HistoryService;
}

namespace customer::domain::wallet {

// The internal currency: every balance but the wallet's `cash` is counted in it.
inline constexpr const char* kInternalCurrency = "RUB";

// A confirmed payment to credit: `Cash` minor units of `Currency`, paid as `PaymentID`, to the
// account as the caller read it.
struct ReplenishAccountWallet {
  std::int64_t Cash = 0;
  std::string Currency;
  std::string PaymentID;
  models::Account Account;
};

// A debit of `Money` in the internal currency from the account as the caller read it. With
// `RequireFunds` the debit is refused (ErrInsufficientFunds, "insufficient funds: <shortfall>")
// unless the balance it replaces covers it, so two debits racing on one balance can never both
// be paid from the same money.
struct WithdrawAccountWallet {
  std::int64_t Money = 0;
  models::Account Account;
  bool RequireFunds = false;
};

// Wallet settings; the defaults serve production.
struct WalletServiceSettings {
  // Writes tried per operation when the stored wallet keeps changing under it; then
  // ErrConflict and nothing changed.
  int MaxAttempts = 16;
  // The back-off before a retry is drawn at random below this, times the attempt number.
  std::chrono::milliseconds BackoffStep{4};
};

// The only changer of a wallet's money fields. Every change is written only if the stored
// wallet still equals the one it was computed from; a wallet that moved on in between is read
// again, the change recomputed and re-checked, and written again, a bounded number of times.
class WalletService {
 public:
  virtual ~WalletService() = default;

  // Credits a payment. A payment id already credited to the account fails with ErrConflict
  // carrying storage::ErrPaymentAlreadyCredited (see IsPaymentAlreadyCredited), the wallet as
  // it was and no history written.
  [[nodiscard]] virtual core::Result<models::Account> ReplenishAccountWallet(
      const core::Context& ctx, const wallet::ReplenishAccountWallet& request) = 0;
  [[nodiscard]] virtual core::Result<models::Account> WithdrawAccountWalletMoney(
      const core::Context& ctx, const WithdrawAccountWallet& request) = 0;
  [[nodiscard]] virtual core::Result<models::Account> ChangeCurrency(
      const core::Context& ctx, const std::string& user_id, const std::string& currency) = 0;
};

// True when a credit failed because the payment had been credited before.
[[nodiscard]] bool IsPaymentAlreadyCredited(const core::Error& error);

class WalletServiceImpl final : public WalletService {
 public:
  // Refuses to build (std::invalid_argument) without a logger, a repository, a currency
  // client, a history service or a task group, checked in that order. Conflicts retried and
  // given up are counted in `metrics` when given.
  WalletServiceImpl(core::LoggerPtr logger, std::shared_ptr<storage::AccountRepository> repository,
                    std::shared_ptr<const peers::CurrencyClient> currency_client,
                    std::shared_ptr<history::HistoryService> history_service,
                    std::shared_ptr<core::TaskGroup> background,
                    WalletServiceSettings settings = {}, core::Metrics* metrics = nullptr);

  core::Result<models::Account> ReplenishAccountWallet(
      const core::Context& ctx, const wallet::ReplenishAccountWallet& request) override;
  core::Result<models::Account> WithdrawAccountWalletMoney(
      const core::Context& ctx, const WithdrawAccountWallet& request) override;
  core::Result<models::Account> ChangeCurrency(const core::Context& ctx, const std::string& user_id,
                                               const std::string& currency) override;

 private:
  // True when the failed write met a concurrent change and attempts are left; counts either.
  [[nodiscard]] bool RetryAfterConflict(const core::Error& error, int attempt) const;

  core::LoggerPtr logger_;
  std::shared_ptr<storage::AccountRepository> repository_;
  std::shared_ptr<const peers::CurrencyClient> currency_client_;
  std::shared_ptr<history::HistoryService> history_service_;
  std::shared_ptr<core::TaskGroup> background_;
  WalletServiceSettings settings_;
  core::Metrics* metrics_;
};

}  // namespace customer::domain::wallet
