#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/history.h"
#include "models/timestamp.h"

namespace customer::storage {

// One history record an act owes, with the id it is stored under, chosen before the act's
// write so that storing it again finds it there. `PaymentID` is set on the top-up record of a
// credit only: the history keeps one such record per payment.
struct OutboxRecord {
  models::History Record;
  std::string PaymentID;
};

// What a money act still owes once its write has committed: its history records and its
// publications (encoded tariff records, in order). Stored in the account under "outbox"
// (never in its JSON form) by the act's own write, and removed once everything is done.
struct OutboxEntry {
  std::string ID;  // 24 hexadecimal digits, chosen before the write
  models::Timestamp CreatedAt{};
  // Until then the entry belongs to whoever holds it: first the request that wrote it, for
  // the relay's grace, then the relay instance that claimed it, for its lease.
  models::Timestamp LeaseUntil{};
  std::vector<OutboxRecord> Records;
  std::vector<std::string> Publications;
  // The trace of the request that wrote the act, so whoever finishes it logs under that trace.
  std::string TraceID;
  // Filled when entries are read back for the relay.
  std::string AccountID;
  std::string UserID;
  // Failed attempts to finish the act so far (kept beside the lease), and why the last failed.
  std::int64_t Attempts = 0;
};

// An act whose follow-ups kept failing: taken out of the outbox so it no longer holds up the
// others, kept on its account with why, until an operator has it tried again.
struct ParkedOutboxEntry {
  OutboxEntry Entry;
  std::string Reason;
  models::Timestamp ParkedAt{};
};

// A new object id's 24 hexadecimal digits.
[[nodiscard]] std::string NewObjectID();

}  // namespace customer::storage
