#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bounded_executor.h"
#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "domain/settle/settler.h"
#include "models/account.h"
#include "models/history.h"
#include "peers/currency_client.h"
#include "storage/account_repository.h"
#include "storage/history_repository.h"

namespace customer::domain::wallet {

// The internal currency: every balance but the wallet's `cash` is counted in it.
inline constexpr const char* kInternalCurrency = "RUB";

// A confirmed payment to credit: `Cash` minor units of `Currency`, paid as `PaymentID`, to the
// account as the caller read it. `Records` are the caller's own records of the same act (the
// gateway's event), stored with the top-up record once the credit is written.
struct ReplenishAccountWallet {
  std::int64_t Cash = 0;
  std::string Currency;
  std::string PaymentID;
  models::Account Account;
  std::vector<models::History> Records;
};

// A checkout: a debit of `Money` in the internal currency from the account as the caller read
// it and priced its cart from. The debit is refused (ErrInsufficientFunds, "insufficient
// funds: <shortfall>") unless the balance it replaces covers it, and (ErrConflict, "cart
// changed during payment") when the stored cart is no longer the one priced. With the debit
// the cart is emptied and the purchase's record and publications are owed.
struct WithdrawAccountWallet {
  std::int64_t Money = 0;
  models::Account Account;
  models::History Purchase;
  // Encoded records of the paid tariffs, in cart order.
  std::vector<std::string> Publications;
  // The act's entry id when the caller chose it before (an Idempotency-Key claim names the
  // act it runs); a new one otherwise.
  std::string ActID;
};

// The text of a checkout whose cart changed after it was priced.
inline constexpr const char* kCartChanged = "cart changed during payment";

// Wallet settings; the defaults serve production.
struct WalletServiceSettings {
  // Writes tried per operation when the stored wallet keeps changing under it; then
  // ErrConflict and nothing changed.
  int MaxAttempts = 16;
  // The back-off before a retry is drawn at random below this, times the attempt number.
  std::chrono::milliseconds BackoffStep{4};
  // What a money act owes once written is finished by the request itself within this time;
  // the broker's acknowledgements are awaited at most `BrokerWait` of it.
  std::chrono::milliseconds SettleTimeout{5000};
  std::chrono::milliseconds BrokerWait{2000};
  // Until then an act's entry belongs to its request; then the relay takes it up.
  std::chrono::milliseconds Grace{30000};
  // A credited payment id is dropped from the account's guard once its top-up record is
  // this old; past `KeepCredited` ids the guard is looked over once every `KeepCredited`
  // credits.
  std::chrono::milliseconds ForgetCreditedAfter{std::chrono::hours(24)};
  std::size_t KeepCredited = 16;
  // The longest one money write may run on the server (its maxTimeMS). A write whose reply
  // never came is looked up by its entry id once the server must have ended it (this plus
  // `ResolveMargin`), and for at most `ResolveBudget` more while the lookups fail.
  std::chrono::milliseconds WriteTimeout{5000};
  std::chrono::milliseconds ResolveMargin{1000};
  std::chrono::milliseconds ResolveBudget{4000};
};

// The text of a money write whose outcome could not be told.
inline constexpr const char* kOutcomeUnknown =
    "the outcome of the payment is not known yet; retry later with the same Idempotency-Key";

// The only changer of a wallet's money fields. Every change is written only if the stored
// wallet still equals the one it was computed from; a wallet that moved on in between is read
// again, the change recomputed and re-checked, and written again, a bounded number of times.
class WalletService {
 public:
  virtual ~WalletService() = default;

  // Credits a payment. A payment id already credited to the account fails with ErrConflict
  // carrying storage::ErrPaymentAlreadyCredited (see IsPaymentAlreadyCredited), the wallet as
  // it was and no history written. Once the credit is written it succeeds, whether its
  // records were stored at once or left to the relay.
  [[nodiscard]] virtual core::Result<models::Account> ReplenishAccountWallet(
      const core::Context& ctx, const wallet::ReplenishAccountWallet& request) = 0;
  // Checks funds, debits, empties the cart and owes the purchase's record and publications,
  // in one write; succeeds once that write is committed (the account after it, its cart
  // empty), whether or not what it owes could be finished at once.
  [[nodiscard]] virtual core::Result<models::Account> WithdrawAccountWalletMoney(
      const core::Context& ctx, const WithdrawAccountWallet& request) = 0;
  [[nodiscard]] virtual core::Result<models::Account> ChangeCurrency(
      const core::Context& ctx, const std::string& user_id, const std::string& currency) = 0;
  // The user's account if the money act `act_id` was written (its entry still owed, parked,
  // or finished with its record stored); nothing if it was not.
  [[nodiscard]] virtual core::Result<std::optional<models::Account>> FindAct(
      const core::Context& ctx, const std::string& user_id, const std::string& act_id) = 0;
};

// True when a credit failed because the payment had been credited before.
[[nodiscard]] bool IsPaymentAlreadyCredited(const core::Error& error);

class WalletServiceImpl final : public WalletService {
 public:
  // Refuses to build (std::invalid_argument) without a logger, a repository, a currency
  // client, the history store or the settler, checked in that order. Conflicts retried and
  // given up, and acts left to the relay, are counted in `metrics` when given. With a
  // `finisher`, an act is answered once its records are stored, and its publications and the
  // removal of its entry run there; without one, the request does all of it.
  WalletServiceImpl(core::LoggerPtr logger, std::shared_ptr<storage::AccountRepository> repository,
                    std::shared_ptr<const peers::CurrencyClient> currency_client,
                    std::shared_ptr<storage::HistoryRepository> histories,
                    std::shared_ptr<const settle::Settler> settler,
                    WalletServiceSettings settings = {}, core::Metrics* metrics = nullptr,
                    std::shared_ptr<core::BoundedExecutor> finisher = nullptr);

  core::Result<models::Account> ReplenishAccountWallet(
      const core::Context& ctx, const wallet::ReplenishAccountWallet& request) override;
  core::Result<models::Account> WithdrawAccountWalletMoney(
      const core::Context& ctx, const WithdrawAccountWallet& request) override;
  core::Result<models::Account> ChangeCurrency(const core::Context& ctx, const std::string& user_id,
                                               const std::string& currency) override;
  core::Result<std::optional<models::Account>> FindAct(const core::Context& ctx,
                                                       const std::string& user_id,
                                                       const std::string& act_id) override;

 private:
  // True when the failed write met a concurrent change and attempts are left; counts either.
  [[nodiscard]] bool RetryAfterConflict(const core::Error& error, int attempt) const;
  // A new entry for an act written now, held by its request for the grace.
  [[nodiscard]] storage::OutboxEntry NewEntry() const;
  // Stores the act's records on the request's thread, on a context of its own (the caller
  // may hang up; the money has moved), then hands its publications and the removal of its
  // entry to the finisher (or does them too, without one). A failure, or a full finisher,
  // leaves the entry to the relay.
  void FinishNow(storage::OutboxEntry entry, const models::Account& account,
                 std::string_view act) const;
  // Drops from the guard the ids whose top-up records are old enough (see the credit).
  void ForgetOldPayments(const models::Account& account) const;
  // After a write whose failure does not prove it did not happen: the account as the act left
  // it when its entry (or its record) is found, nothing when the act certainly did not
  // commit, ErrOutcomeUnknown when that cannot be told.
  [[nodiscard]] core::Result<std::optional<models::Account>> ResolveAct(
      std::string_view user_id, std::string_view entry_id, std::string_view act,
      core::Context::Clock::time_point write_deadline) const;
  // Whether the payment may be credited to `account`: refused when another user's act, or an
  // earlier account of this user, holds it already (an alarm: one payment, two accounts).
  [[nodiscard]] core::Status CheckPaymentOwner(const core::Context& ctx,
                                               const models::Account& account,
                                               const std::string& payment_id) const;

  core::LoggerPtr logger_;
  std::shared_ptr<storage::AccountRepository> repository_;
  std::shared_ptr<const peers::CurrencyClient> currency_client_;
  std::shared_ptr<storage::HistoryRepository> histories_;
  std::shared_ptr<const settle::Settler> settler_;
  WalletServiceSettings settings_;
  core::Metrics* metrics_;
  std::shared_ptr<core::BoundedExecutor> finisher_;
};

}  // namespace customer::domain::wallet
