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
#include "peers/auth_client.h"
#include "storage/account_repository.h"

namespace customer::domain::account {

// Customer accounts: one per platform user, created only for users the auth service knows.
// What controllers see and tests mock; AccountServiceImpl below implements it.
class AccountService {
 public:
  virtual ~AccountService() = default;

  [[nodiscard]] virtual core::Result<models::Account> GetAccountByUserID(
      const core::Context& ctx, const std::string& user_id) const = 0;
  // One page of live accounts and the number of pages. A missing pagination is a fault of
  // the caller inside the service (internal error); a page or limit below 1, or a page whose
  // offset does not fit a signed 64-bit integer, is refused as invalid arguments.
  [[nodiscard]] virtual core::Result<models::PaginationResponse<models::Account>> GetAccountsList(
      const core::Context& ctx, const std::optional<models::Pagination>& pagination) const = 0;
  [[nodiscard]] virtual core::Result<models::Account> CreateAccountByUserID(
      const core::Context& ctx, const std::string& user_id) const = 0;
  [[nodiscard]] virtual core::Result<models::Account> CreateAccount(
      const core::Context& ctx, const models::Account& account) const = 0;
  // Soft delete.
  [[nodiscard]] virtual core::Result<models::Account> RemoveAccount(
      const core::Context& ctx, const std::string& user_id) const = 0;
  // Hard delete.
  [[nodiscard]] virtual core::Result<models::Account> DeleteAccount(
      const core::Context& ctx, const std::string& user_id) const = 0;
  [[nodiscard]] virtual core::Result<models::Account> SetVerificationStatus(
      const core::Context& ctx, const std::string& user_id,
      const models::AccountStatus& status) const = 0;
  [[nodiscard]] virtual core::Result<models::Account> UpdateAccountName(
      const core::Context& ctx, const std::string& user_id, const models::Name& name) const = 0;
};

class AccountServiceImpl final : public AccountService {
 public:
  // Refuses to build (std::invalid_argument) without a logger, a repository or an auth client,
  // checked in that order.
  AccountServiceImpl(core::LoggerPtr logger, std::shared_ptr<storage::AccountRepository> repository,
                     std::shared_ptr<peers::AuthClient> auth_client);

  [[nodiscard]] core::Result<models::Account> GetAccountByUserID(
      const core::Context& ctx, const std::string& user_id) const override;
  [[nodiscard]] core::Result<models::PaginationResponse<models::Account>> GetAccountsList(
      const core::Context& ctx, const std::optional<models::Pagination>& pagination) const override;
  [[nodiscard]] core::Result<models::Account> CreateAccountByUserID(
      const core::Context& ctx, const std::string& user_id) const override;
  [[nodiscard]] core::Result<models::Account> CreateAccount(
      const core::Context& ctx, const models::Account& account) const override;
  [[nodiscard]] core::Result<models::Account> RemoveAccount(
      const core::Context& ctx, const std::string& user_id) const override;
  [[nodiscard]] core::Result<models::Account> DeleteAccount(
      const core::Context& ctx, const std::string& user_id) const override;
  [[nodiscard]] core::Result<models::Account> SetVerificationStatus(
      const core::Context& ctx, const std::string& user_id,
      const models::AccountStatus& status) const override;
  [[nodiscard]] core::Result<models::Account> UpdateAccountName(
      const core::Context& ctx, const std::string& user_id,
      const models::Name& name) const override;

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<storage::AccountRepository> repository_;
  std::shared_ptr<peers::AuthClient> auth_client_;
};

}  // namespace customer::domain::account
