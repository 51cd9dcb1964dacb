#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "storage/mongo.h"

namespace customer::testing {

// The books of one account whose money all came through gateway payments in RUB: what its
// history records as credited and spent, against what its wallet holds.
struct Ledger {
  std::int64_t credited = 0;  // sum of the top-up records
  std::int64_t spent = 0;     // sum of the purchase records
  int top_ups = 0;
  int purchases = 0;
  std::int64_t money = 0;  // the wallet
  std::int64_t purchases_amount = 0;
  std::int64_t wallet_spent = 0;
  std::size_t credited_payments = 0;  // payment ids the account holds as credited
  std::size_t distinct_credited_payments = 0;
};

// Reads the ledger once the user's money acts are finished (no outbox entry of the user is
// left), or after 15 s with whatever is stored by then.
[[nodiscard]] Ledger ReadLedger(const storage::Database& db, const std::string& user);

// Credits minus debits in the history equal the wallet's money, each credited payment was
// credited once and has one top-up record, and each debit has one purchase record.
[[nodiscard]] ::testing::AssertionResult Balances(const Ledger& ledger);

}  // namespace customer::testing
