#pragma once

#include <bson/bson.h>

#include <vector>

#include "core/error.h"
#include "storage/detail/bson.h"

// bson_t carries an alignment attribute that templates drop; the pointers stay correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace customer::storage {
struct OutboxEntry;
struct ParkedOutboxEntry;
}  // namespace customer::storage

namespace customer::storage::detail {

// The keys of the outbox inside an account and of each of its entries.
inline constexpr const char* kOutbox = "outbox";
inline constexpr const char* kOutboxID = "id";
inline constexpr const char* kOutboxCreatedAt = "createdAt";
inline constexpr const char* kOutboxLeaseUntil = "leaseUntil";
inline constexpr const char* kOutboxRecords = "records";
inline constexpr const char* kOutboxPublications = "publications";
inline constexpr const char* kOutboxTraceID = "traceId";
// Beside the outbox: each entry's lease, under the entry's id.
inline constexpr const char* kOutboxLeases = "outboxLeases";
// Beside the outbox: each entry's failed attempts, under the entry's id.
inline constexpr const char* kOutboxAttempts = "outboxAttempts";
// Entries taken out of the outbox after too many failed attempts, each with why and when.
inline constexpr const char* kOutboxParked = "outboxParked";
inline constexpr const char* kParkedReason = "parkedReason";
inline constexpr const char* kParkedAt = "parkedAt";
inline constexpr const char* kOutboxParkedAtPath = "outboxParked.parkedAt";
// Every entry's lease as one indexed path across the outbox.
inline constexpr const char* kOutboxLeaseUntilPath = "outbox.leaseUntil";
// On a top-up record: the payment it records, unique over the history.
inline constexpr const char* kOutboxPaymentID = "paymentId";
// The payment ids whose top-up records the outbox owes, as one indexed path.
inline constexpr const char* kOutboxPaymentIDPath = "outbox.records.paymentId";
Bson EncodeOutboxEntry(const OutboxEntry& entry);
// Appends the outbox entries of a stored account, each with the account's id and user id.
core::Status DecodeOutbox(const bson_t* account, std::vector<OutboxEntry>& out);
Bson EncodeParkedEntry(const ParkedOutboxEntry& parked);
// Appends the parked entries of a stored account, each with the account's id and user id.
core::Status DecodeParked(const bson_t* account, std::vector<ParkedOutboxEntry>& out);

}  // namespace customer::storage::detail

#pragma GCC diagnostic pop
