/*
 * Turns a reported payment outcome into stored effects: a success becomes a wallet credit that
 * carries a history record, a failure becomes a history record alone. The success path loads the
 * account, filters out an empty or already listed payment id, then hands the account, the amount
 * and the record to the wallet service in one call. A repeated payment ends in success, whether it
 * is noticed in the loaded account or reported back by the wallet service. Other errors are logged
 * and returned to the caller.
 */
#include "domain/callback/payment_callback_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/value.hpp>

#include "core/refuse.h"

namespace customer::domain::callback {

using core::TextField;
namespace {

// Shared by both outcomes. The details are the amount in minor units with the currency appended
// directly, so 15000 and "RUB" give "15000RUB".
models::History EventRecord(const std::string& user_id, const PaymentEvent& event) {
  models::History record;
  record.UserID = user_id;
  record.Key = event.Key;
  record.Comment = event.Message;
  record.RawDetails = fmt::format("{}{}", event.Amount, event.Currency);
  return record;
}

// A match in either place is enough: the last payment id or the list of credited ones. The answer
// is only as fresh as the account passed in.
bool AlreadyCredited(const models::Account& account, const std::string& payment_id) {
  if (account.Wallet.LastPaymentID == payment_id) return true;
  const auto& credited = account.CreditedPayments;
  return std::find(credited.begin(), credited.end(), payment_id) != credited.end();
}

}  // namespace

PaymentCallbackServiceImpl::PaymentCallbackServiceImpl(
    core::LoggerPtr logger, std::shared_ptr<storage::AccountRepository> repository,
    std::shared_ptr<wallet::WalletService> wallet_service,
    std::shared_ptr<history::HistoryService> history_service)
    : logger_(std::move(logger)),
      repository_(std::move(repository)),
      wallet_service_(std::move(wallet_service)),
      history_service_(std::move(history_service)) {
  // The members are tested, not the parameters, which have already been moved from by the time the
  // body runs.
  if (!logger_) core::RefuseToBuild("logger is nil on <New (payment callback service)>");
  if (!repository_) {
    core::RefuseToBuild("AccountRepository is nil on <New (payment callback service)>");
  }
  if (!wallet_service_) {
    core::RefuseToBuild("WalletService is nil on <New (payment callback service)>");
  }
  if (!history_service_) {
    core::RefuseToBuild("HistoryService is nil on <New (payment callback service)>");
  }
}

core::Status PaymentCallbackServiceImpl::SuccessEvent(const core::Context& ctx,
                                                      const PaymentEvent& event) {
  auto account = repository_->FindByUserID(ctx, event.UserID);
  if (!account) {
    logger_->Error("failed to get account on <SuccessEvent> of <PaymentCallbackService>",
                   {core::ErrorField(account.error()), TextField("userID", event.UserID)});
    return core::Fail(account.error());
  }

  // A payment without an id cannot be told from its repetitions, so it is never credited.
  // The look at the stored account only saves a write: the write itself refuses an id
  // credited meanwhile.
  if (event.PaymentID.empty() || AlreadyCredited(*account, event.PaymentID)) {
    logger_->Info("payment already was executed on <SuccessEvent> of <PaymentCallbackService>",
                  {TextField("paymentID", event.PaymentID), TextField("userID", event.UserID)});
    return {};
  }

  // The event's record travels inside the credit request instead of going through the history
  // service, so no separate history write can fail after the money was added.
  auto credited = wallet_service_->ReplenishAccountWallet(
      ctx, wallet::ReplenishAccountWallet{.Cash = event.Amount,
                                          .Currency = event.Currency,
                                          .PaymentID = event.PaymentID,
                                          .Account = *account,
                                          .Records = {EventRecord(account->UserID, event)}});
  if (!credited) {
    // Tested before the general error path; otherwise a repeated delivery would be answered with a
    // failure.
    if (wallet::IsPaymentAlreadyCredited(credited.error())) {
      // Another delivery of the same payment got there first.
      logger_->Info("payment already was executed on <SuccessEvent> of <PaymentCallbackService>",
                    {TextField("paymentID", event.PaymentID), TextField("userID", event.UserID)});
      return {};
    }
    logger_->Error("failed to replenish wallet on <SuccessEvent> of <PaymentCallbackService>",
                   {core::ErrorField(credited.error()), TextField("userID", event.UserID),
                    TextField("paymentID", event.PaymentID)});
    return core::Fail(credited.error());
  }

  return {};
}

core::Status PaymentCallbackServiceImpl::FailureEvent(const core::Context& ctx,
                                                      const PaymentEvent& event) {
  // No account is loaded here, so the record takes the user id straight from the event. A storage
  // error is returned, so the caller does not take the event as recorded.
  auto stored = history_service_->CreateHistory(ctx, EventRecord(event.UserID, event));
  if (!stored) {
    logger_->Error("failed to create history on <FailureEvent> of <PaymentCallbackService>",
                   {core::ErrorField(stored.error())});
    return core::Fail(stored.error());
  }
  return {};
}

}  // namespace customer::domain::callback
