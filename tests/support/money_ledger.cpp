/*
 * Checks that one user's money adds up by comparing the history with the account. ReadLedger first
 * waits for the user's outbox entries to go, then sums the history records and copies the
 * account's own totals into a Ledger; Balances compares the two sides and reports the figures.
 * Unreadable or malformed data throws, while books that disagree become a failed assertion.
 */
#include "support/money_ledger.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "storage/account_repository.h"
#include "storage/history_repository.h"
#include "support/locked_log.h"
#include "support/wait.h"

namespace customer::testing {
namespace {

using namespace std::chrono_literals;

// Reads one page of up to 1000 records, so the ledger is complete only for a user with no more
// than that.
std::vector<models::History> Records(storage::MongoHistoryRepository& histories,
                                     const std::string& user) {
  auto found = histories.FindMany(
      core::Context::Background(),
      storage::GetHistories{.Pagination = {.Page = 1, .Limit = 1000}, .Type = {}, .UserID = user});
  if (!found) throw std::runtime_error("cannot read the history: " + found.error().Text());
  return *found;
}

}  // namespace

Ledger ReadLedger(const storage::Database& db, const std::string& user) {
  LockedLog log;
  storage::MongoHistoryRepository histories({log.Logger(), db.GetCollection("histories")});
  storage::MongoAccountRepository accounts({log.Logger(), db.GetCollection("accounts")});

  // An act's records are final once its outbox entry is gone: the request or the relay stores
  // them before it removes the entry. An entry that stays (a server still down) leaves the
  // records as they are when the wait ends, and the books say what is missing.
  (void)WaitFor(
      [&] {
        // The time given lies a day ahead, so entries put off to a later retry count as waiting
        // too.
        auto waiting = accounts.DueOutboxEntries(core::Context::Background(),
                                                 models::Now() + std::chrono::hours(24), 1000);
        // A failed read counts as not finished, so the wait goes on until a read succeeds or the
        // 15 s are over; other users' entries do not hold it up.
        return waiting && std::none_of(waiting->begin(), waiting->end(),
                                       [&](const auto& entry) { return entry.UserID == user; });
      },
      15s);
  const std::vector<models::History> records = Records(histories, user);

  Ledger ledger;
  for (const auto& record : records) {
    if (record.Key == "payCart") {
      ++ledger.purchases;
      const auto* price = record.RawDetails.Find("price");
      if (price == nullptr || price->Get<std::int64_t>() == nullptr) {
        throw std::runtime_error("a purchase record without a price");
      }
      ledger.spent += *price->Get<std::int64_t>();
    } else if (record.Key == "replenishWallet") {
      ++ledger.top_ups;
      // "<amount><currency>", and every payment of these tests is in RUB.
      const auto* text = record.RawDetails.Get<std::string>();
      if (text == nullptr || !text->ends_with("RUB")) {
        throw std::runtime_error("a top-up record not in RUB");
      }
      // The last three characters are the currency: 1500RUB leaves 1500.
      ledger.credited += std::stoll(text->substr(0, text->size() - 3));
    }
  }
  auto account = accounts.FindByUserID(core::Context::Background(), user);
  if (!account) throw std::runtime_error("cannot read the account of " + user);
  ledger.money = account->Wallet.Money;
  ledger.purchases_amount = account->Wallet.PurchasesAmount;
  ledger.wallet_spent = account->Wallet.Spent;
  ledger.credited_payments = account->CreditedPayments.size();
  // A set drops repeats: ids a, b, a give 3 credited and 2 distinct.
  ledger.distinct_credited_payments =
      std::set(account->CreditedPayments.begin(), account->CreditedPayments.end()).size();
  return ledger;
}

::testing::AssertionResult Balances(const Ledger& l) {
  const auto books = fmt::format(
      "credited {} in {} records, spent {} in {} records; wallet money {}, purchasesAmount {}, "
      "spent {}; {} credited payment ids ({} distinct)",
      l.credited, l.top_ups, l.spent, l.purchases, l.money, l.purchases_amount, l.wallet_spent,
      l.credited_payments, l.distinct_credited_payments);
  if (l.credited - l.spent != l.money) {
    return ::testing::AssertionFailure() << "credits minus debits are not the balance: " << books;
  }
  // The balance alone can hide equal errors on both sides: 1500 credited and 400 spent leave 1100,
  // as do wallet totals of 1600 and 500.
  if (l.credited != l.purchases_amount || l.spent != l.wallet_spent) {
    return ::testing::AssertionFailure()
           << "the wallet's totals disagree with the history: " << books;
  }
  // Repeated ids fail here, and so does a number of top-up records other than the number of ids,
  // so two records for one id are caught as well.
  if (l.credited_payments != l.distinct_credited_payments ||
      l.credited_payments != static_cast<std::size_t>(l.top_ups)) {
    return ::testing::AssertionFailure() << "a payment was credited more than once: " << books;
  }
  return ::testing::AssertionSuccess() << books;
}

}  // namespace customer::testing
