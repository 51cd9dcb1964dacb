#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "models/timestamp.h"
#include "storage/mongo.h"

namespace customer::storage {

inline constexpr std::string_view kIdempotencyKeysCollection = "idempotency_keys";

// Whose key it is: a key is only ever compared within one user's calls of one operation.
struct IdempotencyScope {
  std::string UserID;
  std::string Operation;
  std::string Key;
};

// The answer a first run gave, kept to be replayed.
struct StoredAnswer {
  int Status = 0;
  std::string Body;
  std::string ContentType;
};

enum class ClaimOutcome {
  kClaimed,    // the caller runs the operation and then completes or releases the claim
  kRunning,    // another run of the same key still holds an unexpired claim
  kOtherBody,  // the key was used with another request body
  kAnswered,   // the first run finished; Answer holds what it answered
  // An earlier run named its act (ActID) and left no answer: it still runs, it died, or its
  // outcome was unknown. The caller looks the act up before anything else: if it committed,
  // its answer is the act's; if not, a claim that TakeOver may take (Takeable) runs afresh.
  kPending,
};

struct IdempotencyClaim {
  ClaimOutcome Outcome = ClaimOutcome::kClaimed;
  // With kClaimed: the token that completes or releases this run's claim, and no other. With
  // kPending: the holder the entry was seen with.
  std::string Owner;
  std::optional<StoredAnswer> Answer;
  // With kClaimed and kPending: the act the run names (empty for an operation without acts).
  std::string ActID;
  // With kPending: the earlier run is gone (its lease ran out) or ended without knowing.
  bool Takeable = false;
};

// The store of idempotency keys as its consumers see it and tests mock it;
// MongoIdempotencyStore implements it.
class IdempotencyStore {
 public:
  virtual ~IdempotencyStore() = default;

  // Claims the key for a first run, or says why the caller must not run the operation.
  // `body_hash` names the request body; a repeat under the same key must bring the same one.
  // `act_id`, when given, names the act the run will do, chosen before it does anything.
  virtual core::Result<IdempotencyClaim> Claim(const core::Context& ctx,
                                               const IdempotencyScope& scope,
                                               std::string_view body_hash,
                                               std::string_view act_id = {}) = 0;
  // Takes over a pending claim still held by `seen_owner` for a new run of `act_id`; the new
  // claim (kClaimed) or, when another repeat took it first, kRunning.
  virtual core::Result<IdempotencyClaim> TakeOver(const core::Context& ctx,
                                                  const IdempotencyScope& scope,
                                                  std::string_view seen_owner,
                                                  std::string_view act_id) = 0;
  // Marks the run holding `owner`'s claim as ended without knowing whether its act happened:
  // the key stays taken, and the next repeat looks the act up first.
  virtual core::Status MarkUnknown(const core::Context& ctx, const IdempotencyScope& scope,
                                   std::string_view owner) = 0;
  // Keeps the answer of the run that holds `owner`'s claim, for later repeats.
  virtual core::Status Complete(const core::Context& ctx, const IdempotencyScope& scope,
                                std::string_view owner, const StoredAnswer& answer) = 0;
  // Gives the key up, so a later request with it runs the operation afresh.
  virtual core::Status Release(const core::Context& ctx, const IdempotencyScope& scope,
                               std::string_view owner) = 0;
};

struct IdempotencyStoreDeps {
  core::LoggerPtr Logger;
  Collection MongoDB;
  // How long a first answer is replayed. The collection's TTL index removes older entries;
  // until its sweep has run, the store itself treats them as gone.
  std::chrono::seconds Retention = std::chrono::hours(24);
  // How long a claim stands without its answer. A run that outlives it (a process that died
  // mid-request) no longer blocks the key: the next repeat takes the claim over. Far longer
  // than a request may take (the REST handlers' deadline is 20 s).
  std::chrono::seconds Lease = std::chrono::seconds(60);
  // The clock of claims, leases and retention; the process clock when empty.
  std::function<models::Timestamp()> Clock;
};

// The only reader and writer of the "idempotency_keys" collection.
class MongoIdempotencyStore final : public IdempotencyStore {
 public:
  // Throws std::invalid_argument when a dependency is missing.
  explicit MongoIdempotencyStore(IdempotencyStoreDeps deps);

  core::Result<IdempotencyClaim> Claim(const core::Context& ctx, const IdempotencyScope& scope,
                                       std::string_view body_hash,
                                       std::string_view act_id = {}) override;
  core::Result<IdempotencyClaim> TakeOver(const core::Context& ctx, const IdempotencyScope& scope,
                                          std::string_view seen_owner,
                                          std::string_view act_id) override;
  core::Status MarkUnknown(const core::Context& ctx, const IdempotencyScope& scope,
                           std::string_view owner) override;
  core::Status Complete(const core::Context& ctx, const IdempotencyScope& scope,
                        std::string_view owner, const StoredAnswer& answer) override;
  core::Status Release(const core::Context& ctx, const IdempotencyScope& scope,
                       std::string_view owner) override;

 private:
  [[nodiscard]] models::Timestamp Now() const;

  core::LoggerPtr logger_;
  Collection mongo_;
  std::chrono::seconds retention_;
  std::chrono::seconds lease_;
  std::function<models::Timestamp()> clock_;
};

// Creates, if missing, the TTL index that removes entries once their retention has passed.
// A refusal is logged; the store still ignores expired entries by itself.
void EnsureIdempotencyIndexes(const core::Context& ctx, const core::LoggerPtr& logger,
                              const Collection& collection, std::chrono::seconds retention);

[[nodiscard]] std::shared_ptr<IdempotencyStore> NewIdempotencyStore(IdempotencyStoreDeps deps);

}  // namespace customer::storage
