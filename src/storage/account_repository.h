#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "models/account.h"
#include "storage/mongo.h"
#include "storage/outbox.h"

namespace customer::storage {

// A checkout: written only while the stored wallet is still `From` and the cart still
// `Cart`, the ones the price was computed from. Debits to `To`, empties the cart and appends
// the entry, in one write.
struct CheckoutWrite {
  std::string AccountID;
  models::Wallet From;
  models::Wallet To;
  std::vector<std::string> Cart;
  OutboxEntry Entry;
};

// A credit: written only while the stored wallet is still `From` and `PaymentID` is not
// among the credited payments. Credits to `To`, records the payment id as credited and
// appends the entry, in one write.
struct CreditWrite {
  std::string AccountID;
  models::Wallet From;
  models::Wallet To;
  std::string PaymentID;
  OutboxEntry Entry;
};

// A display currency change: written only while the stored wallet is still `From`; sets the
// wallet's cash and currency, and nothing else.
struct CurrencyChange {
  std::string AccountID;
  models::Wallet From;
  std::int64_t Cash = 0;
  std::string Currency;
};

// How much the outboxes hold.
struct OutboxBacklog {
  std::int64_t Entries = 0;
  std::optional<models::Timestamp> Oldest;
};

// An account read to learn whether an act committed: the act's entry is still in its outbox
// (or parked there), so its write went through.
struct ActLookup {
  models::Account Account;
  bool HoldsEntry = false;
};

// An account whose outbox still owes the top-up record of a payment.
struct PaymentOwed {
  std::string AccountID;
  std::string UserID;
  bool Deleted = false;
};

// The account store as its consumers see it and tests mock it; MongoAccountRepository
// implements it.
class AccountRepository {
 public:
  virtual ~AccountRepository() = default;

  virtual core::Result<models::Account> FindByUserID(const core::Context& ctx,
                                                     std::string_view user_id) = 0;
  virtual core::Result<std::vector<models::Account>> FindMany(const core::Context& ctx,
                                                              std::int64_t page,
                                                              std::int64_t limit) = 0;
  virtual core::Result<std::int64_t> CountAll(const core::Context& ctx) = 0;
  // Fails with ErrConflict when the database refuses a second live account for the user.
  virtual core::Result<models::Account> Insert(const core::Context& ctx,
                                               models::Account account) = 0;
  virtual core::Result<models::Account> Remove(const core::Context& ctx,
                                               std::string_view user_id) = 0;
  virtual core::Result<models::Account> Delete(const core::Context& ctx,
                                               std::string_view user_id) = 0;
  virtual core::Result<models::Account> AddItemToCart(const core::Context& ctx,
                                                      std::string_view user_id,
                                                      std::string_view item_id) = 0;
  virtual core::Result<models::Account> RemoveItemFromCart(const core::Context& ctx,
                                                           std::string_view user_id,
                                                           std::string_view item_id) = 0;
  // The only writes that move money. Each fails with ErrConflict tagged
  // ErrChangedConcurrently when the account no longer matches (nothing written), with
  // ErrNotFound when there is no live account; a credit of a payment already credited fails
  // with ErrConflict tagged ErrPaymentAlreadyCredited.
  virtual core::Result<models::Account> Checkout(const core::Context& ctx, std::string_view user_id,
                                                 const CheckoutWrite& write) = 0;
  virtual core::Result<models::Account> Credit(const core::Context& ctx, std::string_view user_id,
                                               const CreditWrite& write) = 0;
  virtual core::Result<models::Account> ChangeCurrency(const core::Context& ctx,
                                                       std::string_view user_id,
                                                       const CurrencyChange& change) = 0;
  // The live account of the user, and whether it holds the act `entry_id` (still owed or
  // parked). An act whose entry has left the outbox was finished: its record tells.
  virtual core::Result<ActLookup> FindWithAct(const core::Context& ctx, std::string_view user_id,
                                              std::string_view entry_id) = 0;
  // The account (live or not) whose outbox still owes the top-up record of `payment_id`.
  virtual core::Result<std::optional<PaymentOwed>> FindOwingPayment(
      const core::Context& ctx, std::string_view payment_id) = 0;
  // Entries whose holder's time ran out by `now`, the longest due first, at most `limit`
  // entries. An account that cannot be read is skipped; its id goes to `undecodable`.
  virtual core::Result<std::vector<OutboxEntry>> DueOutboxEntries(
      const core::Context& ctx, models::Timestamp now, std::int64_t limit,
      std::vector<std::string>* undecodable = nullptr) = 0;
  // Takes the entry until `until`, if its holder's time ran out by `now`; false when another
  // holds it or it is gone.
  virtual core::Result<bool> ClaimOutboxEntry(const core::Context& ctx, std::string_view account_id,
                                              std::string_view entry_id, models::Timestamp now,
                                              models::Timestamp until) = 0;
  // Gives back an entry held until `held_until` after a failed attempt: due again at
  // `retry_at`, one more failed attempt counted. Nothing changes when the lease moved on.
  virtual core::Status GiveBackOutboxEntry(const core::Context& ctx, std::string_view account_id,
                                           std::string_view entry_id, models::Timestamp held_until,
                                           models::Timestamp retry_at) = 0;
  // Takes an entry held until `held_until` out of the outbox and parks it with `reason`;
  // false when the lease moved on or the entry is gone.
  virtual core::Result<bool> ParkOutboxEntry(const core::Context& ctx, const OutboxEntry& entry,
                                             models::Timestamp held_until,
                                             std::string_view reason) = 0;
  // Parked entries of at most `limit` accounts, the longest parked first.
  virtual core::Result<std::vector<ParkedOutboxEntry>> ParkedOutboxEntries(const core::Context& ctx,
                                                                           std::int64_t limit) = 0;
  // Puts a parked entry back into the outbox, due at `now`, its attempts counted afresh;
  // false when no such entry is parked on the account.
  virtual core::Result<bool> UnparkOutboxEntry(const core::Context& ctx,
                                               std::string_view account_id,
                                               std::string_view entry_id,
                                               models::Timestamp now) = 0;
  // Removes a finished entry; removing one already gone is no error.
  virtual core::Status RemoveOutboxEntry(const core::Context& ctx, std::string_view account_id,
                                         std::string_view entry_id) = 0;
  virtual core::Result<OutboxBacklog> CountOutbox(const core::Context& ctx) = 0;
  // Drops payment ids from the account's credited list (see the wallet service for when).
  virtual core::Status ForgetCreditedPayments(const core::Context& ctx, std::string_view account_id,
                                              const std::vector<std::string>& payment_ids) = 0;
  virtual core::Result<models::Account> SetStatus(const core::Context& ctx,
                                                  std::string_view user_id,
                                                  const models::AccountStatus& status) = 0;
  virtual core::Result<models::Account> UpdateName(const core::Context& ctx,
                                                   std::string_view user_id,
                                                   const models::Name& name) = 0;
};

struct AccountRepositoryDeps {
  core::LoggerPtr Logger;
  Collection MongoDB;
};

// The only reader and writer of the "accounts" collection. Every single-account operation
// addresses the live account of a user ("userId" equal and "isDeleted" false; the oldest one
// should an old database hold several) and is one atomic find-and-modify returning the
// account after the change.
class MongoAccountRepository final : public AccountRepository {
 public:
  // Throws std::invalid_argument when a dependency is missing.
  explicit MongoAccountRepository(AccountRepositoryDeps deps);

  core::Result<models::Account> FindByUserID(const core::Context& ctx,
                                             std::string_view user_id) override;
  core::Result<std::vector<models::Account>> FindMany(const core::Context& ctx, std::int64_t page,
                                                      std::int64_t limit) override;
  core::Result<std::int64_t> CountAll(const core::Context& ctx) override;
  core::Result<models::Account> Insert(const core::Context& ctx, models::Account account) override;
  core::Result<models::Account> Remove(const core::Context& ctx, std::string_view user_id) override;
  core::Result<models::Account> Delete(const core::Context& ctx, std::string_view user_id) override;
  core::Result<models::Account> AddItemToCart(const core::Context& ctx, std::string_view user_id,
                                              std::string_view item_id) override;
  core::Result<models::Account> RemoveItemFromCart(const core::Context& ctx,
                                                   std::string_view user_id,
                                                   std::string_view item_id) override;
  core::Result<models::Account> Checkout(const core::Context& ctx, std::string_view user_id,
                                         const CheckoutWrite& write) override;
  core::Result<models::Account> Credit(const core::Context& ctx, std::string_view user_id,
                                       const CreditWrite& write) override;
  core::Result<models::Account> ChangeCurrency(const core::Context& ctx, std::string_view user_id,
                                               const CurrencyChange& change) override;
  core::Result<ActLookup> FindWithAct(const core::Context& ctx, std::string_view user_id,
                                      std::string_view entry_id) override;
  core::Result<std::optional<PaymentOwed>> FindOwingPayment(const core::Context& ctx,
                                                            std::string_view payment_id) override;
  core::Result<std::vector<OutboxEntry>> DueOutboxEntries(
      const core::Context& ctx, models::Timestamp now, std::int64_t limit,
      std::vector<std::string>* undecodable = nullptr) override;
  core::Status GiveBackOutboxEntry(const core::Context& ctx, std::string_view account_id,
                                   std::string_view entry_id, models::Timestamp held_until,
                                   models::Timestamp retry_at) override;
  core::Result<bool> ParkOutboxEntry(const core::Context& ctx, const OutboxEntry& entry,
                                     models::Timestamp held_until,
                                     std::string_view reason) override;
  core::Result<std::vector<ParkedOutboxEntry>> ParkedOutboxEntries(const core::Context& ctx,
                                                                   std::int64_t limit) override;
  core::Result<bool> UnparkOutboxEntry(const core::Context& ctx, std::string_view account_id,
                                       std::string_view entry_id, models::Timestamp now) override;
  core::Result<bool> ClaimOutboxEntry(const core::Context& ctx, std::string_view account_id,
                                      std::string_view entry_id, models::Timestamp now,
                                      models::Timestamp until) override;
  core::Status RemoveOutboxEntry(const core::Context& ctx, std::string_view account_id,
                                 std::string_view entry_id) override;
  core::Result<OutboxBacklog> CountOutbox(const core::Context& ctx) override;
  core::Status ForgetCreditedPayments(const core::Context& ctx, std::string_view account_id,
                                      const std::vector<std::string>& payment_ids) override;
  core::Result<models::Account> SetStatus(const core::Context& ctx, std::string_view user_id,
                                          const models::AccountStatus& status) override;
  core::Result<models::Account> UpdateName(const core::Context& ctx, std::string_view user_id,
                                           const models::Name& name) override;

 private:
  core::LoggerPtr logger_;
  // The conditional wallet write under every money act: `filter` beyond the account and its
  // wallet, `update` beyond the new wallet and "updatedAt".
  core::Result<models::Account> WriteIfUnchanged(
      const core::Context& ctx, std::string_view operation, std::string_view user_id,
      std::string_view account_id, const models::Wallet& from, Document extra_filter,
      const Document& update, std::string_view payment_id);

  Collection mongo_;
  // One creation of a user's account at a time in this instance, by stripes of user ids: the
  // others then meet the created account as a duplicate at once instead of waiting for it in
  // the server's unique index, where a server that locks like PostgreSQL breaks such waits
  // as deadlocks, a second each.
  std::array<core::Mutex, 64> creations_;
};

// The constructor under its documented name; refuses like the constructor.
[[nodiscard]] std::shared_ptr<AccountRepository> NewAccountRepository(AccountRepositoryDeps deps);

}  // namespace customer::storage
