/*
 * Puts the rules of customer accounts in front of the repository and the auth client. Reads,
 * removals and updates are one repository call whose failure is logged here and handed back in the
 * Result it came in. A listing checks its page first, then counts, then reads. The two creations
 * go on only when the lookup by user id fails with not-found, and they answer a conflict from the
 * insert just as they answer an account found by the lookup. The methods are const and use only
 * the three pointers set at construction, so the insert is what decides between creations running
 * at once.
 */
#include "domain/account/account_service.h"

#include <fmt/format.h>

#include <boost/json/value_from.hpp>
#include <stdexcept>

#include "core/refuse.h"

namespace customer::domain::account {
namespace {

core::Field UserIDField(const std::string& user_id) {
  return {"userID", boost::json::value(user_id)};
}

// The answer to a creation for a user who already has a live account; its text ends in the
// conflict kind's own "record already exist".
std::unexpected<core::Error> Conflict(const std::string& user_id, std::string_view operation) {
  // The conflict kind goes in twice, as text for whoever reads the message and as a value for code
  // that tests the kind.
  return core::Fail(
      fmt::format("failed to create account with <{}> on <{}> of <AccountService>: {}", user_id,
                  operation, core::ErrConflict.Text()),
      core::ErrConflict);
}

}  // namespace

AccountServiceImpl::AccountServiceImpl(core::LoggerPtr logger,
                                       std::shared_ptr<storage::AccountRepository> repository,
                                       std::shared_ptr<peers::AuthClient> auth_client)
    : logger_(std::move(logger)),
      repository_(std::move(repository)),
      auth_client_(std::move(auth_client)) {
  // The checks read the members, not the parameters: those have been moved from by now, and a
  // moved-from shared_ptr is null.
  if (!logger_) core::RefuseToBuild("logger is nil on <New (account service)>");
  if (!repository_) core::RefuseToBuild("repository is nil on <New (account service)>");
  if (!auth_client_) core::RefuseToBuild("auth client is nil on <New (account service)>");
}

// A user without an account is logged as an error like other failures. Both creations look up
// through this method, so creating an account for a new user writes this line too.
core::Result<models::Account> AccountServiceImpl::GetAccountByUserID(
    const core::Context& ctx, const std::string& user_id) const {
  auto account = repository_->FindByUserID(ctx, user_id);
  if (!account) {
    logger_->Error("failed to get account by id on <GetAccountByUserID> of <AccountService>",
                   {core::ErrorField(account.error()), UserIDField(user_id)});
  }
  return account;
}

core::Result<models::PaginationResponse<models::Account>> AccountServiceImpl::GetAccountsList(
    const core::Context& ctx, const std::optional<models::Pagination>& pagination) const {
  if (!pagination) {
    return core::Fail(fmt::format("pagination is nil on <GetAccountsList> of <AccountService>: {}",
                                  core::ErrInternalError.Text()),
                      core::ErrInternalError);
  }
  const std::int64_t page = pagination->Page;
  const std::int64_t limit = pagination->Limit;
  // The store skips (page - 1) * limit records; a page that cannot be addressed is the
  // caller's mistake and must not reach the store as a wrapped or negative offset.
  std::int64_t skip = 0;
  // The order of the tests matters: page is known to be at least 1 before page - 1 is formed, so
  // the subtraction cannot overflow. Page 3 with limit 20 gives 40; page 2^62 + 1 with limit 2
  // gives 2^63, one more than the type holds, and is refused. The product serves only this check,
  // as FindMany is given page and limit themselves.
  if (page < 1 || limit < 1 || __builtin_mul_overflow(page - 1, limit, &skip)) {
    logger_->Error("invalid pagination on <GetAccountsList> of <AccountService>",
                   {{"page", page}, {"limit", limit}});
    return core::Fail(
        fmt::format("page <{}> with limit <{}> cannot be read on <GetAccountsList> of "
                    "<AccountService>: {}",
                    page, limit, core::ErrInvalidArgs.Text()),
        core::ErrInvalidArgs);
  }

  // The count comes from a call of its own ahead of the page, so accounts added or removed in
  // between can leave the two slightly apart.
  auto count = repository_->CountAll(ctx);
  if (!count) {
    logger_->Error("failed to count accounts on <GetAccountsList> of <AccountService>",
                   {core::ErrorField(count.error())});
    return core::Fail(count.error());
  }

  // With nothing to count the response goes back as built and FindMany is not called. Otherwise 41
  // accounts at limit 20 make 41 / 20 = 2 pages and one more for the remainder, so 3, while 40
  // make exactly 2. A page past the last is not refused here; it goes on to FindMany.
  models::PaginationResponse<models::Account> response;
  if (*count <= 0) return response;
  // Rounded up without forming count + limit - 1, which could exceed the type.
  response.TotalPages = *count / limit + (*count % limit != 0 ? 1 : 0);

  auto records = repository_->FindMany(ctx, page, limit);
  if (!records) {
    logger_->Error("failed to get accounts list on <GetAccountsList> of <AccountService>",
                   {core::ErrorField(records.error()), {"page", page}, {"limit", limit}});
    return core::Fail(records.error());
  }
  response.Records = std::move(*records);
  return response;
}

core::Result<models::Account> AccountServiceImpl::CreateAccountByUserID(
    const core::Context& ctx, const std::string& user_id) const {
  auto existing = GetAccountByUserID(ctx, user_id);
  if (existing) return Conflict(user_id, "CreateAccountByUserID");
  // Only not-found proves there is no account. After another failure it is unknown whether one
  // exists, so the creation stops with that error.
  if (!existing.error().IsType(core::ErrNotFound)) {
    logger_->Error("failed to find account on <CreateAccountByUserID> of <AccountService>",
                   {core::ErrorField(existing.error())});
    return core::Fail(existing.error());
  }

  // Asked after the lookup, so a repeated creation is answered without a call to the auth service.
  // Its failure goes back unchanged and nothing has been stored yet.
  auto user = auth_client_->GetUser(ctx, user_id);
  if (!user) {
    logger_->Error("failed to get user on <CreateAccountByUserID> of <AccountService>",
                   {core::ErrorField(user.error()), UserIDField(user_id)});
    return core::Fail(user.error());
  }
  // An account keyed by an empty user id would belong to nobody and never be found again.
  if (user->ID.empty()) {
    auto error = core::Error::New(fmt::format("auth service returned a user without id for <{}> on "
                                              "<CreateAccountByUserID> of <AccountService>",
                                              user_id),
                                  core::ErrInternalError);
    logger_->Error("failed to get user on <CreateAccountByUserID> of <AccountService>",
                   {core::ErrorField(error), UserIDField(user_id)});
    return core::Fail(error);
  }

  // The account is keyed by the id the auth service returned, while the lookup above and the log
  // lines use the id the caller gave. Only the user id is set here.
  models::Account account;
  account.UserID = user->ID;
  auto created = repository_->Insert(ctx, std::move(account));
  if (!created) {
    logger_->Error("failed to create account on <CreateAccountByUserID> of <AccountService>",
                   {core::ErrorField(created.error()), UserIDField(user_id)});
    // A concurrent creation for the same user got in first; to the caller that is the same
    // answer as finding the account.
    if (created.error().IsType(core::ErrConflict))
      return Conflict(user_id, "CreateAccountByUserID");
  }
  // Either the stored account as Insert returned it, or a failure other than a conflict with its
  // own kind.
  return created;
}

// Unlike CreateAccountByUserID this does not ask the auth client: the account is inserted with the
// fields the caller filled in. The steps around the insert are the same.
core::Result<models::Account> AccountServiceImpl::CreateAccount(
    const core::Context& ctx, const models::Account& account) const {
  auto existing = GetAccountByUserID(ctx, account.UserID);
  if (existing) return Conflict(account.UserID, "CreateAccount");
  if (!existing.error().IsType(core::ErrNotFound)) {
    logger_->Error("failed to find account on <CreateAccount> of <AccountService>",
                   {core::ErrorField(existing.error())});
    return core::Fail(existing.error());
  }

  auto created = repository_->Insert(ctx, account);
  if (!created) {
    logger_->Error(
        "failed to create account on <CreateAccount> of <AccountService>",
        {core::ErrorField(created.error()), {"account", boost::json::value_from(account)}});
    if (created.error().IsType(core::ErrConflict)) return Conflict(account.UserID, "CreateAccount");
  }
  return created;
}

// There is no lookup beforehand; a user without an account shows up as whatever error the
// repository answers.
core::Result<models::Account> AccountServiceImpl::RemoveAccount(const core::Context& ctx,
                                                                const std::string& user_id) const {
  auto account = repository_->Remove(ctx, user_id);
  if (!account) {
    logger_->Error("failed to remove account on <RemoveAccount> of <AccountService>",
                   {core::ErrorField(account.error()), UserIDField(user_id)});
  }
  return account;
}

// Differs from RemoveAccount only in the repository method it calls.
core::Result<models::Account> AccountServiceImpl::DeleteAccount(const core::Context& ctx,
                                                                const std::string& user_id) const {
  auto account = repository_->Delete(ctx, user_id);
  if (!account) {
    logger_->Error("failed to delete account on <DeleteAccount> of <AccountService>",
                   {core::ErrorField(account.error()), UserIDField(user_id)});
  }
  return account;
}

// The status is handed to the repository without a check here, and the log line of a failure
// carries the error alone, without the user id.
core::Result<models::Account> AccountServiceImpl::SetVerificationStatus(
    const core::Context& ctx, const std::string& user_id,
    const models::AccountStatus& status) const {
  auto account = repository_->SetStatus(ctx, user_id, status);
  if (!account) {
    logger_->Error("failed to set status on <SetVerificationStatus> of <AccountService>",
                   {core::ErrorField(account.error())});
  }
  return account;
}

core::Result<models::Account> AccountServiceImpl::UpdateAccountName(
    const core::Context& ctx, const std::string& user_id, const models::Name& name) const {
  auto account = repository_->UpdateName(ctx, user_id, name);
  if (!account) {
    logger_->Error("failed to update account name on <UpdateAccountName> of <AccountService>",
                   {core::ErrorField(account.error())});
  }
  return account;
}

}  // namespace customer::domain::account
