#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "models/account.h"
#include "models/pagination.h"
#include "models/user.h"

namespace customer::domain::account {

// The account store as this service uses it.
class AccountRepository {
 public:
  virtual ~AccountRepository() = default;
  [[nodiscard]] virtual core::Result<std::int64_t> CountAll(const core::Context& ctx) = 0;
  [[nodiscard]] virtual core::Result<models::Account> Delete(const core::Context& ctx,
                                                             const std::string& user_id) = 0;
  [[nodiscard]] virtual core::Result<models::Account> FindByUserID(const core::Context& ctx,
                                                                   const std::string& user_id) = 0;
  [[nodiscard]] virtual core::Result<std::vector<models::Account>> FindMany(
      const core::Context& ctx, std::int64_t page, std::int64_t limit) = 0;
  [[nodiscard]] virtual core::Result<models::Account> Insert(const core::Context& ctx,
                                                             models::Account account) = 0;
  [[nodiscard]] virtual core::Result<models::Account> Remove(const core::Context& ctx,
                                                             const std::string& user_id) = 0;
  [[nodiscard]] virtual core::Result<models::Account> SetStatus(
      const core::Context& ctx, const std::string& user_id,
      const models::AccountStatus& status) = 0;
  [[nodiscard]] virtual core::Result<models::Account> UpdateName(const core::Context& ctx,
                                                                 const std::string& user_id,
                                                                 const models::Name& name) = 0;
};

// The auth service's user lookup as this service uses it.
class AuthClient {
 public:
  virtual ~AuthClient() = default;
  [[nodiscard]] virtual core::Result<models::User> GetUser(const core::Context& ctx,
                                                           const std::string& user_id) = 0;
};

// Customer accounts: one per platform user, created only for users the auth service knows.
class AccountService {
 public:
  // Refuses to build (std::invalid_argument) without a logger, a repository or an auth client,
  // checked in that order.
  AccountService(core::LoggerPtr logger, std::shared_ptr<AccountRepository> repository,
                 std::shared_ptr<AuthClient> auth_client);

  [[nodiscard]] core::Result<models::Account> GetAccountByUserID(const core::Context& ctx,
                                                                 const std::string& user_id) const;
  // One page of live accounts and the number of pages. A missing pagination is a fault of
  // the caller inside the service (internal error); a page or limit below 1, or a page whose
  // offset does not fit a signed 64-bit integer, is refused as invalid arguments.
  [[nodiscard]] core::Result<models::PaginationResponse<models::Account>> GetAccountsList(
      const core::Context& ctx, const std::optional<models::Pagination>& pagination) const;
  [[nodiscard]] core::Result<models::Account> CreateAccountByUserID(
      const core::Context& ctx, const std::string& user_id) const;
  [[nodiscard]] core::Result<models::Account> CreateAccount(const core::Context& ctx,
                                                            const models::Account& account) const;
  // Soft delete.
  [[nodiscard]] core::Result<models::Account> RemoveAccount(const core::Context& ctx,
                                                            const std::string& user_id) const;
  // Hard delete.
  [[nodiscard]] core::Result<models::Account> DeleteAccount(const core::Context& ctx,
                                                            const std::string& user_id) const;
  [[nodiscard]] core::Result<models::Account> SetVerificationStatus(
      const core::Context& ctx, const std::string& user_id,
      const models::AccountStatus& status) const;
  [[nodiscard]] core::Result<models::Account> UpdateAccountName(const core::Context& ctx,
                                                                const std::string& user_id,
                                                                const models::Name& name) const;

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<AccountRepository> repository_;
  std::shared_ptr<AuthClient> auth_client_;
};

namespace detail {

template <typename Store>
class AccountRepositoryForwarder final : public AccountRepository {
 public:
  explicit AccountRepositoryForwarder(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  core::Result<std::int64_t> CountAll(const core::Context& ctx) override {
    return store_->CountAll(ctx);
  }
  core::Result<models::Account> Delete(const core::Context& ctx,
                                       const std::string& user_id) override {
    return store_->Delete(ctx, user_id);
  }
  core::Result<models::Account> FindByUserID(const core::Context& ctx,
                                             const std::string& user_id) override {
    return store_->FindByUserID(ctx, user_id);
  }
  core::Result<std::vector<models::Account>> FindMany(const core::Context& ctx, std::int64_t page,
                                                      std::int64_t limit) override {
    return store_->FindMany(ctx, page, limit);
  }
  core::Result<models::Account> Insert(const core::Context& ctx, models::Account account) override {
    return store_->Insert(ctx, std::move(account));
  }
  core::Result<models::Account> Remove(const core::Context& ctx,
                                       const std::string& user_id) override {
    return store_->Remove(ctx, user_id);
  }
  core::Result<models::Account> SetStatus(const core::Context& ctx, const std::string& user_id,
                                          const models::AccountStatus& status) override {
    return store_->SetStatus(ctx, user_id, status);
  }
  core::Result<models::Account> UpdateName(const core::Context& ctx, const std::string& user_id,
                                           const models::Name& name) override {
    return store_->UpdateName(ctx, user_id, name);
  }

 private:
  std::shared_ptr<Store> store_;
};

template <typename Client>
class AuthClientForwarder final : public AuthClient {
 public:
  explicit AuthClientForwarder(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  core::Result<models::User> GetUser(const core::Context& ctx,
                                     const std::string& user_id) override {
    return client_->GetUser(ctx, user_id);
  }

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace detail

// Views of any store or client that has the operations above under the same names, so the
// concrete classes need not know this service. A null pointer stays null, which the
// constructor then refuses.
template <typename Store>
[[nodiscard]] std::shared_ptr<AccountRepository> AccountRepositoryOf(std::shared_ptr<Store> store) {
  if (!store) return nullptr;
  return std::make_shared<detail::AccountRepositoryForwarder<Store>>(std::move(store));
}

template <typename Client>
[[nodiscard]] std::shared_ptr<AuthClient> AuthClientOf(std::shared_ptr<Client> client) {
  if (!client) return nullptr;
  return std::make_shared<detail::AuthClientForwarder<Client>>(std::move(client));
}

}  // namespace customer::domain::account
