#include "domain/wallet/wallet_service.h"

#include <fmt/format.h>

#include <boost/json/value_from.hpp>
#include <algorithm>
#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <utility>

#include "core/fault_point.h"
#include "core/format.h"
#include "core/refuse.h"
#include "storage/errors.h"

namespace customer::domain::wallet {

using core::TextField;
namespace {

constexpr const char* kComponent = "WalletService";

// The longest a credit runs, from its look for the payment's record to its last write
// attempt; far below the age at which a credited id may leave the guard.
constexpr std::chrono::minutes kCreditLifetime{1};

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
                                     std::shared_ptr<storage::HistoryRepository> histories,
                                     std::shared_ptr<const settle::Settler> settler,
                                     WalletServiceSettings settings, core::Metrics* metrics,
                                     std::shared_ptr<core::BoundedExecutor> finisher)
    : logger_(std::move(logger)),
      repository_(std::move(repository)),
      currency_client_(std::move(currency_client)),
      histories_(std::move(histories)),
      settler_(std::move(settler)),
      settings_(settings),
      metrics_(metrics),
      finisher_(std::move(finisher)) {
  if (!logger_) core::RefuseToBuild("logger is nil on <New (wallet service)>");
  if (!repository_) core::RefuseToBuild("repository is nil on <New (wallet service)>");
  if (!currency_client_) core::RefuseToBuild("CurrencyClient is nil on <New (wallet service)>");
  if (!histories_) core::RefuseToBuild("HistoryRepository is nil on <New (wallet service)>");
  if (!settler_) core::RefuseToBuild("Settler is nil on <New (wallet service)>");
  if (settings_.MaxAttempts < 1) settings_.MaxAttempts = 1;
}

storage::OutboxEntry WalletServiceImpl::NewEntry() const {
  storage::OutboxEntry entry;
  entry.ID = storage::NewObjectID();
  entry.CreatedAt = models::Now();
  entry.TraceID = core::CurrentTraceID();
  return entry;
}

namespace {

// The request holds its entry for the grace from the moment it writes it, not from when it
// began: conversions and conflict retries before the write must not eat into the time in
// which only the request works the act.
void StampLease(storage::OutboxEntry& entry, std::chrono::milliseconds grace) {
  entry.LeaseUntil =
      models::Now() + std::chrono::duration_cast<models::Timestamp::duration>(grace);
}

// The act's own write, bounded so that once its time is over the server has ended it one way
// or the other.
core::Context WriteContext(const core::Context& ctx, std::chrono::milliseconds timeout) {
  return core::Context::WithTimeout(ctx, timeout);
}

core::Context::Clock::time_point DeadlineOf(const core::Context& ctx) {
  return ctx.Deadline().value_or(core::Context::Clock::now());
}

}  // namespace

core::Result<std::optional<models::Account>> WalletServiceImpl::ResolveAct(
    std::string_view user_id, std::string_view entry_id, std::string_view act,
    core::Context::Clock::time_point write_deadline) const {
  using Clock = core::Context::Clock;
  constexpr auto kLookTimeout = std::chrono::seconds(1);
  constexpr auto kPause = std::chrono::milliseconds(100);
  // Until then a write still on its way may yet land: "not found" proves nothing.
  const auto settled = std::max(Clock::now(), write_deadline) + settings_.ResolveMargin;
  const auto give_up = settled + settings_.ResolveBudget;
  std::optional<core::Error> last;
  for (;;) {
    const auto look = core::Context::WithTimeout(core::Context::Background(), kLookTimeout);
    auto found = repository_->FindWithAct(look, user_id, entry_id);
    if (found && found->HoldsEntry) {
      if (metrics_) metrics_->MoneyOutcomeResolved(act, "committed");
      return std::optional<models::Account>(std::move(found->Account));
    }
    if (found) {
      // Finished already (its record stored, its entry removed), or never written.
      auto recorded = histories_->RecordExists(look, entry_id);
      if (recorded && *recorded) {
        if (metrics_) metrics_->MoneyOutcomeResolved(act, "committed");
        return std::optional<models::Account>(std::move(found->Account));
      }
      if (recorded && Clock::now() >= settled) {
        if (metrics_) metrics_->MoneyOutcomeResolved(act, "not_committed");
        return std::optional<models::Account>();
      }
      if (!recorded) last = recorded.error();
    } else {
      last = found.error();
    }
    if (Clock::now() >= give_up) break;
    std::this_thread::sleep_for(kPause);
  }
  if (metrics_) metrics_->MoneyOutcomeResolved(act, "unknown");
  logger_->Error("outcome of money act unknown on <ResolveAct> of <WalletService>",
                 {TextField("userID", user_id), TextField("entryID", entry_id),
                  TextField("act", act),
                  core::ErrorField(last.value_or(core::Error::Plain("not settled yet")))});
  return core::Fail(
      core::Error::New(fmt::format("{}: act <{}>", kOutcomeUnknown, entry_id),
                       last.value_or(core::Error::Plain("not settled yet")),
                       core::ErrOutcomeUnknown));
}

core::Status WalletServiceImpl::CheckPaymentOwner(const core::Context& ctx,
                                                  const models::Account& account,
                                                  const std::string& payment_id) const {
  const auto alarm = [&](std::string_view kind, std::string_view holder_user,
                         std::string_view holder) {
    if (metrics_) metrics_->MoneyAlarm(kind);
    logger_->Error("payment belongs to another account on <ReplenishAccountWallet> of "
                   "<WalletService>",
                   {TextField("paymentID", payment_id), TextField("userID", account.UserID),
                    TextField("accountID", account.ID), TextField("holderUserID", holder_user),
                    TextField("holder", holder), TextField("alarm", kind)});
    return core::Fail(fmt::format("payment <{}> is credited to another account", payment_id),
                      core::ErrConflict);
  };
  auto owing = repository_->FindOwingPayment(ctx, payment_id);
  if (!owing) return core::Fail(owing.error());
  if (*owing && (*owing)->AccountID != account.ID) {
    return alarm((*owing)->UserID == account.UserID ? "earlier_account"
                                                    : "other_user",
                 (*owing)->UserID, (*owing)->AccountID);
  }
  auto top_up = histories_->TopUpOf(ctx, payment_id);
  if (!top_up) return core::Fail(top_up.error());
  if (!*top_up) return {};
  if ((*top_up)->UserID != account.UserID) {
    return alarm("other_user", (*top_up)->UserID, (*top_up)->ID);
  }
  // The user's own record: credited to this account (its guard holds the id, or held it
  // until the record grew old enough to let it go), or to an account the user had before.
  auto fresh = repository_->FindByUserID(ctx, account.UserID);
  if (!fresh) return core::Fail(fresh.error());
  const auto& credited = fresh->CreditedPayments;
  const bool held = fresh->Wallet.LastPaymentID == payment_id ||
                    std::find(credited.begin(), credited.end(), payment_id) != credited.end();
  const bool let_go =
      (*top_up)->CreatedAt >= fresh->CreatedAt &&
      models::Now() - (*top_up)->CreatedAt >=
          std::chrono::duration_cast<models::Timestamp::duration>(settings_.ForgetCreditedAfter);
  if (!held && !let_go) {
    return alarm("earlier_account", (*top_up)->UserID, (*top_up)->ID);
  }
  logger_->Info("payment already credited on <ReplenishAccountWallet> of <WalletService>",
                {TextField("userID", account.UserID), TextField("paymentID", payment_id)});
  return core::Fail(core::Error::New(
      fmt::format("failed to replenish wallet on <ReplenishAccountWallet> of <{}>", kComponent),
      core::Error::Tagged(storage::ErrPaymentAlreadyCredited,
                          fmt::format("payment <{}> already credited", payment_id)),
      core::ErrConflict));
}

void WalletServiceImpl::FinishNow(storage::OutboxEntry entry, const models::Account& account,
                                  std::string_view act) const {
  core::FaultPoint(fmt::format("{}.after-write", act));
  entry.AccountID = account.ID;
  entry.UserID = account.UserID;
  // Everything the rest of the act needs is held by value: the finisher's part may run after
  // the request, and this service, are gone.
  const std::string act_name(act);
  const std::string entry_id = entry.ID;
  const std::string operation =
      act == "checkout" ? "WithdrawAccountWalletMoney" : "ReplenishAccountWallet";
  const auto left = [logger = logger_, metrics = metrics_, act_name, operation,
                     user_id = account.UserID,
                     entry_id](std::string_view step, const core::Error& error) {
    logger->Error(
        fmt::format("{} left to the relay on <{}> of <WalletService>", act_name, operation),
        {TextField("userID", user_id), TextField("entryID", entry_id), TextField("step", step),
         core::ErrorField(error)});
    if (metrics) {
      metrics->OutboxLeftToRelay(act_name);
      if (error.Is(storage::ErrPaymentRecordedElsewhere)) metrics->MoneyAlarm("recorded_elsewhere");
    }
  };
  // The request, then its finisher, work the act only while they hold the entry; a grace
  // shorter than the time they may take is lengthened first (the relay never works an act
  // still worked here), and given back at its first end if the act could not be finished.
  constexpr auto kMargin = std::chrono::seconds(1);
  const auto grace_end = entry.LeaseUntil;
  const auto needed = models::Now() + std::chrono::duration_cast<models::Timestamp::duration>(
                                          settings_.SettleTimeout + kMargin);
  const bool renew = grace_end < needed;
  const auto give_back = [repository = repository_, account_id = account.ID, entry_id, renew,
                          needed, grace_end] {
    if (!renew) return;
    (void)repository->ClaimOutboxEntry(
        core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(1)),
        account_id, entry_id, needed + std::chrono::milliseconds(1), grace_end);
  };
  if (renew) {
    auto renewed = repository_->ClaimOutboxEntry(
        core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(1)),
        account.ID, entry.ID, grace_end + std::chrono::milliseconds(1), needed);
    if (!renewed || !*renewed) {
      left("hold", renewed ? core::Error::Plain("the relay holds the act") : renewed.error());
      return;
    }
    entry.LeaseUntil = needed;
  }
  // One deadline for the whole act, whichever thread works it: the entry is held until past
  // it, so the finisher never works on after the relay may have taken the act up.
  const auto settle_deadline = core::Context::Clock::now() + settings_.SettleTimeout;
  std::string step;
  auto stored = settler_->StoreRecords(
      core::Context::WithDeadline(core::Context::Background(), settle_deadline), entry, act, &step);
  if (!stored) {
    left(step, stored.error());
    give_back();
    return;
  }
  auto deliver = [settler = settler_, broker_wait = settings_.BrokerWait, settle_deadline, left,
                  give_back, act_name, entry = std::move(entry)](const core::Context& owner) {
    // Its lines carry the act's trace on the finisher's thread as on the request's.
    const core::ActTraceScope trace(entry.TraceID);
    core::FaultPoint(fmt::format("{}.handed-off", act_name));
    const auto ctx = core::Context::WithDeadline(owner, settle_deadline);
    if (ctx.Done()) {
      // Stopping, or queued past the act's time: the relay publishes it after the grace.
      left("finisher", core::Error::Plain(ctx.Err().value_or(core::kContextCanceled)));
      if (!owner.Done()) give_back();
      return;
    }
    std::string failed_step;
    auto delivered = settler->Deliver(ctx, entry, broker_wait, act_name, &failed_step);
    if (!delivered) {
      left(failed_step, delivered.error());
      give_back();
    }
  };
  if (!finisher_) {
    deliver(core::Context::Background());
    return;
  }
  if (!finisher_->TrySubmit(std::move(deliver))) {
    // Never waited for: the answer goes out, and the entry stays for the relay.
    logger_->Warn(
        fmt::format("finisher full or stopped, {} left to the relay on <{}> of <WalletService>",
                    act, operation),
        {TextField("userID", account.UserID), TextField("entryID", entry_id)});
    if (metrics_) {
      metrics_->FinisherFull(act);
      metrics_->OutboxLeftToRelay(act);
    }
    give_back();
  }
}

void WalletServiceImpl::ForgetOldPayments(const models::Account& account) const {
  // Looked at once every KeepCredited credits past the bound, not after each one: a credit
  // adds exactly one id, so every size is passed through, and between two looks the guard
  // holds at most KeepCredited ids more than it must.
  const std::size_t held = account.CreditedPayments.size();
  const std::size_t keep = settings_.KeepCredited;
  if (held <= keep || (keep > 0 && held % keep != 1 % keep)) return;
  const auto ctx = core::Context::WithTimeout(core::Context::Background(), settings_.SettleTimeout);
  const auto before = models::Now() - std::chrono::duration_cast<models::Timestamp::duration>(
                                          settings_.ForgetCreditedAfter);
  auto old = histories_->TopUpsRecordedBefore(ctx, account.CreditedPayments, before);
  if (!old || old->empty()) return;
  if (auto forgotten = repository_->ForgetCreditedPayments(ctx, account.ID, *old); !forgotten) {
    logger_->Warn(
        "failed to forget credited payments on <ReplenishAccountWallet> of "
        "<WalletService>",
        {TextField("userID", account.UserID), core::ErrorField(forgotten.error())});
  }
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
  // Why no delivery of a payment is credited twice. The credit's write requires the payment
  // id to be absent from the account's guard ("creditedPayments") and adds it, in one atomic
  // update, so of any deliveries whose writes meet the id in the guard only the first
  // writes. An id leaves the guard (ForgetOldPayments) only once its top-up record has been
  // stored for ForgetCreditedAfter (never less than an hour: the configuration refuses
  // less); the record is stamped when it is stored, and a payment id has one record (unique
  // index). Before every write attempt a delivery looks for that record (and for another
  // account still owing it) and stops if there is one; otherwise it writes within
  // kCreditLifetime of that look, long before a record stored after the look is old enough
  // for the id to leave the guard, so its write still meets the id there and is refused.
  const auto bounded = core::Context::WithTimeout(ctx, kCreditLifetime);
  if (request.PaymentID.empty()) {
    return core::Fail(fmt::format("payment id is empty on <{}> of <{}>", kOperation, kComponent),
                      core::ErrInvalidArgs);
  }
  if (request.Cash <= 0) {
    return core::Fail(fmt::format("payment <{}> of {} is not a credit on <{}> of <{}>",
                                  request.PaymentID, request.Cash, kOperation, kComponent),
                      core::ErrInvalidArgs);
  }
  Conversions conversions(*currency_client_, bounded);
  models::Account account = request.Account;
  storage::OutboxEntry entry = NewEntry();

  for (int attempt = 1;; ++attempt) {
    // Looked at before every write, also after a conflict: a delivery that stalled may find
    // the record another delivery stored meanwhile.
    if (auto owner = CheckPaymentOwner(bounded, account, request.PaymentID); !owner) {
      return core::Fail(owner.error());
    }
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
    // A positive payment credits a positive amount; a converter answering otherwise is wrong,
    // and nothing moves on its word.
    if (credit_cash <= 0 || credit_money <= 0) {
      logger_->Error("converted credit is not positive on <ReplenishAccountWallet> of "
                     "<WalletService>",
                     {TextField("userID", user_id),
                      TextField("paymentID", request.PaymentID),
                      {"Cash", credit_cash},
                      {"Money", credit_money}});
      return core::Fail(fmt::format("converted amount of payment <{}> is not positive "
                                    "(cash {}, money {}) on <{}> of <{}>",
                                    request.PaymentID, credit_cash, credit_money, kOperation,
                                    kComponent),
                        core::ErrInternalError);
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

    models::History top_up;
    // The act's first record is stored under the entry's own id, so a record names its act.
    top_up.ID = entry.ID;
    top_up.UserID = user_id;
    top_up.Key = "replenishWallet";
    top_up.Comment = paid_internal ? "Успешное пополнение средств (Без конвертации валюты)"
                                   : "Успешное пополнение средств (C конвертацией валюты)";
    top_up.RawDetails = fmt::format("{}{}", request.Cash, request.Currency);
    top_up.CreatedAt = top_up.UpdatedAt = entry.CreatedAt;
    entry.Records.clear();
    entry.Records.push_back({.Record = std::move(top_up), .PaymentID = request.PaymentID});
    for (auto record : request.Records) {
      record.ID = storage::NewObjectID();
      record.CreatedAt = record.UpdatedAt = entry.CreatedAt;
      entry.Records.push_back({.Record = std::move(record), .PaymentID = {}});
    }
    StampLease(entry, settings_.Grace);

    storage::CreditWrite write{.AccountID = account.ID,
                               .From = from,
                               .To = to,
                               .PaymentID = request.PaymentID,
                               .Entry = entry};
    const auto write_ctx = WriteContext(bounded, settings_.WriteTimeout);
    auto updated = repository_->Credit(write_ctx, user_id, write);
    if (!updated && storage::MayHaveApplied(updated.error())) {
      auto resolved = ResolveAct(user_id, entry.ID, "credit", DeadlineOf(write_ctx));
      if (!resolved) return core::Fail(resolved.error());
      if (*resolved) updated = std::move(**resolved);
    }
    if (!updated && RetryAfterConflict(updated.error(), attempt)) {
      if (!BackOff(bounded, attempt, settings_.BackoffStep)) return core::Fail(updated.error());
      auto fresh = repository_->FindWithAct(bounded, user_id, entry.ID);
      if (!fresh) {
        logger_->Error("failed to find account on <ReplenishAccountWallet> of <WalletService>",
                       {core::ErrorField(fresh.error()), TextField("userID", user_id)});
        return core::Fail(fresh.error());
      }
      if (fresh->HoldsEntry) {
        // The write went through after all (the driver sent it again on a new connection).
        updated = std::move(fresh->Account);
      } else {
        account = std::move(fresh->Account);
        continue;
      }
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

    // The money has moved: from here on the answer is success, and what the act owes is
    // finished now or by the relay.
    FinishNow(std::move(entry), *updated, "credit");
    ForgetOldPayments(*updated);
    return updated;
  }
}

core::Result<models::Account> WalletServiceImpl::WithdrawAccountWalletMoney(
    const core::Context& ctx, const WithdrawAccountWallet& request) {
  constexpr const char* kOperation = "WithdrawAccountWalletMoney";
  const std::string& user_id = request.Account.UserID;
  const std::vector<std::string>& priced_cart = request.Account.Cart;
  Conversions conversions(*currency_client_, ctx);
  models::Account account = request.Account;
  storage::OutboxEntry entry = NewEntry();
  if (!request.ActID.empty()) entry.ID = request.ActID;
  models::History purchase = request.Purchase;
  // Stored under the entry's own id: a purchase record names the act whose publications carry
  // that id in their header.
  purchase.ID = entry.ID;
  purchase.UserID = user_id;
  purchase.CreatedAt = purchase.UpdatedAt = entry.CreatedAt;
  entry.Records.push_back({.Record = std::move(purchase), .PaymentID = {}});
  entry.Publications = request.Publications;

  for (int attempt = 1;; ++attempt) {
    const models::Wallet& from = account.Wallet;
    const std::string currency = EffectiveCurrency(from);

    // Checked against the very wallet this debit replaces: a debit that lost a race to
    // another is checked again against the balance that other one left.
    if (request.Money < 0) {
      return core::Fail(fmt::format("a debit of {} is not a debit on <{}> of <{}>", request.Money,
                                    kOperation, kComponent),
                        core::ErrInternalError);
    }
    if (request.Money > from.Money) {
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
    // A converter answering a negative amount would raise the cash a debit lowers.
    if (debit_cash < 0) {
      logger_->Error(
          "converted debit is negative on <WithdrawAccountWalletMoney> of <WalletService>",
          {TextField("userID", user_id), {"Cash", debit_cash}, {"Money", request.Money}});
      return core::Fail(fmt::format("converted debit of {} is negative ({}) on <{}> of <{}>",
                                    request.Money, debit_cash, kOperation, kComponent),
                        core::ErrInternalError);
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

    StampLease(entry, settings_.Grace);
    const auto write_ctx = WriteContext(ctx, settings_.WriteTimeout);
    auto updated = repository_->Checkout(
        write_ctx, user_id,
        storage::CheckoutWrite{
            .AccountID = account.ID, .From = from, .To = to, .Cart = priced_cart, .Entry = entry});
    if (!updated && storage::MayHaveApplied(updated.error())) {
      // The reply never came, or came as an error that does not prove nothing was written: the
      // money may have moved. Answering a failure then would let a retry pay again.
      auto resolved = ResolveAct(user_id, entry.ID, "checkout", DeadlineOf(write_ctx));
      if (!resolved) return core::Fail(resolved.error());
      if (*resolved) updated = std::move(**resolved);
    }
    if (!updated && RetryAfterConflict(updated.error(), attempt)) {
      if (!BackOff(ctx, attempt, settings_.BackoffStep)) return core::Fail(updated.error());
      auto fresh = repository_->FindWithAct(ctx, user_id, entry.ID);
      if (!fresh) {
        logger_->Error("failed to find account on <WithdrawAccountWalletMoney> of <WalletService>",
                       {core::ErrorField(fresh.error()), TextField("userID", user_id)});
        return core::Fail(fresh.error());
      }
      if (fresh->HoldsEntry) {
        // This very act was written after all (the driver sent it again on a new connection).
        updated = std::move(fresh->Account);
      } else if (fresh->Account.Cart != priced_cart) {
        // Paying another cart than the one priced would charge the wrong price; a cart
        // emptied meanwhile was paid by a concurrent checkout. Nothing was taken.
        logger_->Warn(
            "cart changed during payment on <WithdrawAccountWalletMoney> of "
            "<WalletService>",
            {TextField("userID", user_id)});
        return core::Fail(kCartChanged, core::ErrConflict);
      } else {
        account = std::move(fresh->Account);
        continue;
      }
    }
    if (!updated) {
      logger_->Error("failed to withdraw money on <WithdrawAccountWalletMoney> of <WalletService>",
                     {core::ErrorField(updated.error()),
                      TextField("Currency", currency),
                      {"Money", to.Money},
                      {"Cash", to.Cash}});
      return updated;
    }
    // The money has moved: from here on the answer is success, and what the purchase owes is
    // finished now or by the relay.
    FinishNow(std::move(entry), *updated, "checkout");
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

    auto updated = repository_->ChangeCurrency(
        ctx, user_id,
        storage::CurrencyChange{
            .AccountID = account->ID, .From = from, .Cash = to.Cash, .Currency = to.Currency});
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

core::Result<std::optional<models::Account>> WalletServiceImpl::FindAct(
    const core::Context& ctx, const std::string& user_id, const std::string& act_id) {
  auto found = repository_->FindWithAct(ctx, user_id, act_id);
  if (!found) return core::Fail(found.error());
  if (found->HoldsEntry) return std::optional<models::Account>(std::move(found->Account));
  auto recorded = histories_->RecordExists(ctx, act_id);
  if (!recorded) return core::Fail(recorded.error());
  if (*recorded) return std::optional<models::Account>(std::move(found->Account));
  return std::optional<models::Account>();
}

}  // namespace customer::domain::wallet
