#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "models/account.h"
#include "storage/mongo.h"

namespace customer::storage {

// A wallet write that only happens if the stored wallet still equals `From`, the wallet the
// caller read and computed `To` from. With a PaymentID the write also requires that the
// payment has not been credited yet, and records it as credited in the same write.
struct WalletChange {
  models::Wallet From;
  models::Wallet To;
  std::string PaymentID;
  // The id of the account `From` was read from. When set, only that document is written:
  // where an old database holds two live accounts of the user, a newer one whose wallet
  // happens to equal `From` is never changed in its place.
  std::string AccountID;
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
  // Replaces the wallet whatever is stored; the later of two concurrent writes wins.
  virtual core::Result<models::Account> ChangeWallet(const core::Context& ctx,
                                                     std::string_view user_id,
                                                     const models::Wallet& wallet) = 0;
  // The conditional wallet write. A missing account fails with ErrNotFound; a stored wallet
  // that differs from change.From fails with ErrConflict tagged ErrChangedConcurrently; a
  // payment already credited fails with ErrConflict tagged ErrPaymentAlreadyCredited.
  virtual core::Result<models::Account> ChangeWalletIfUnchanged(const core::Context& ctx,
                                                                std::string_view user_id,
                                                                const WalletChange& change) = 0;
  virtual core::Result<models::Account> ClearCart(const core::Context& ctx,
                                                  std::string_view user_id) = 0;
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
  core::Result<models::Account> ChangeWallet(const core::Context& ctx, std::string_view user_id,
                                             const models::Wallet& wallet) override;
  core::Result<models::Account> ChangeWalletIfUnchanged(const core::Context& ctx,
                                                        std::string_view user_id,
                                                        const WalletChange& change) override;
  core::Result<models::Account> ClearCart(const core::Context& ctx,
                                          std::string_view user_id) override;
  core::Result<models::Account> SetStatus(const core::Context& ctx, std::string_view user_id,
                                          const models::AccountStatus& status) override;
  core::Result<models::Account> UpdateName(const core::Context& ctx, std::string_view user_id,
                                           const models::Name& name) override;

 private:
  core::LoggerPtr logger_;
  Collection mongo_;
};

// The constructor under its documented name; refuses like the constructor.
[[nodiscard]] std::shared_ptr<AccountRepository> NewAccountRepository(AccountRepositoryDeps deps);

}  // namespace customer::storage
