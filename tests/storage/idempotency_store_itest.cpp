// The idempotency key store against the real database: who gets a key's claim, what a repeat
// learns, and that a claim whose run died or an answer past its retention frees the key.
#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/errors.h"
#include "storage/idempotency_store.h"
#include "support/mongo_fixture.h"

namespace customer::storage {
namespace {

using namespace std::chrono_literals;
using testing::MongoFixture;

// A clock the test moves by hand.
struct ManualClock {
  // Racing test threads read the time through the store's clock callback, so both methods take
  // this lock before touching now.
  std::mutex mutex;
  // Starts at the real time and then stands still: only Advance moves it, so leases and retention
  // end exactly when a test says so.
  models::Timestamp now = models::Now();
  models::Timestamp Read() {
    const std::lock_guard lock(mutex);
    return now;
  }
  void Advance(std::chrono::seconds by) {
    const std::lock_guard lock(mutex);
    now += by;
  }
};

// Builds a store over the real collection but with the test's own clock, so a 24-hour retention
// can pass without waiting.
class IdempotencyStoreTest : public MongoFixture {
 protected:
  void SetUp() override {
    // Has to run first: db_ and log_, used below, belong to the base fixture.
    MongoFixture::SetUp();
    IdempotencyStoreDeps deps;
    deps.Logger = log_.Logger();
    deps.MongoDB = db_.GetCollection(kIdempotencyKeysCollection);
    deps.Retention = kRetention;
    deps.Lease = kLease;
    // The callback holds a pointer to this fixture. clock_ is declared before store_ and so is
    // destroyed after it.
    deps.Clock = [this] { return clock_.Read(); };
    store_ = NewIdempotencyStore(deps);
  }

  // Claims without naming an act. A failed call is reported but does not stop the test: the caller
  // gets a default claim, so tests that go on to use the owner assert the outcome first where it
  // matters.
  IdempotencyClaim MustClaim(const IdempotencyScope& scope, std::string_view hash) {
    auto claim = store_->Claim(ctx_, scope, hash);
    EXPECT_TRUE(claim.has_value()) << claim.error().Text();
    return claim.value_or(IdempotencyClaim{});
  }

  static constexpr auto kRetention = std::chrono::seconds(24h);
  static constexpr auto kLease = std::chrono::seconds(60s);
  const IdempotencyScope scope_{"user-1", "PayCart", "key-1"};
  const StoredAnswer answer_{200, R"({"id":"acc"})", "application/json"};
  ManualClock clock_;
  std::shared_ptr<IdempotencyStore> store_;
};

TEST_F(IdempotencyStoreTest, RepeatsLearnWhatTheFirstRunDid) {
  const auto first = MustClaim(scope_, "hash-a");
  ASSERT_EQ(first.Outcome, ClaimOutcome::kClaimed);
  EXPECT_FALSE(first.Owner.empty());

  // The clock has not moved, so the first claim still holds its lease. The hash tells a true
  // repeat from another request that reuses the key.
  EXPECT_EQ(MustClaim(scope_, "hash-a").Outcome, ClaimOutcome::kRunning);
  EXPECT_EQ(MustClaim(scope_, "hash-b").Outcome, ClaimOutcome::kOtherBody);

  ASSERT_TRUE(store_->Complete(ctx_, scope_, first.Owner, answer_));
  const auto repeat = MustClaim(scope_, "hash-a");
  ASSERT_EQ(repeat.Outcome, ClaimOutcome::kAnswered);
  ASSERT_TRUE(repeat.Answer.has_value());
  EXPECT_EQ(repeat.Answer->Status, 200);
  EXPECT_EQ(repeat.Answer->Body, answer_.Body);
  EXPECT_EQ(repeat.Answer->ContentType, answer_.ContentType);
  // The hash outlives the run: a different body is still turned away after the answer is stored,
  // rather than being given that answer.
  EXPECT_EQ(MustClaim(scope_, "hash-b").Outcome, ClaimOutcome::kOtherBody);
}

TEST_F(IdempotencyStoreTest, AKeyBelongsToOneUserAndOneOperation) {
  ASSERT_EQ(MustClaim(scope_, "h").Outcome, ClaimOutcome::kClaimed);
  // All use the same hash as the first claim, so only the scope can tell them apart. The last two
  // would join to "user-1PayCart", just as the first scope does. Earlier entries stay claimed, so
  // the entries are checked against each other as well.
  const std::vector<IdempotencyScope> others = {
      {"user-2", "PayCart", "key-1"},
      {"user-1", "RequestMoney", "key-1"},
      {"user-1", "PayCart", "key-2"},
      // Parts that would run together if joined without their lengths.
      {"user-1P", "ayCart", "key-1"},
      {"user-", "1PayCart", "key-1"},
  };
  for (const auto& other : others) {
    EXPECT_EQ(MustClaim(other, "h").Outcome, ClaimOutcome::kClaimed)
        << other.UserID << " " << other.Operation << " " << other.Key;
  }
}

TEST_F(IdempotencyStoreTest, AReleasedKeyRunsAgain) {
  const auto first = MustClaim(scope_, "hash-a");
  ASSERT_TRUE(store_->Release(ctx_, scope_, first.Owner));
  // Released, the key takes any body: the first run left nothing to compare with.
  const auto second = MustClaim(scope_, "hash-b");
  EXPECT_EQ(second.Outcome, ClaimOutcome::kClaimed);
  // Each claim gets its own owner token, which is how the store can tell a late first run from the
  // current one.
  EXPECT_NE(second.Owner, first.Owner);
}

TEST_F(IdempotencyStoreTest, AClaimWhoseRunDiedIsTakenOverOnceItsLeaseEnds) {
  const auto dead = MustClaim(scope_, "hash-a");
  // 59 of the 60 seconds have passed, so the claim still stands. The next advance brings it to 61.
  // The repeat made in between must not renew the lease, or the takeover would be refused.
  clock_.Advance(kLease - 1s);
  EXPECT_EQ(MustClaim(scope_, "hash-a").Outcome, ClaimOutcome::kRunning);
  clock_.Advance(2s);
  const auto taken = MustClaim(scope_, "hash-a");
  ASSERT_EQ(taken.Outcome, ClaimOutcome::kClaimed);
  // Taking over starts a new lease at the current clock time, so the next repeat finds a running
  // claim again.
  EXPECT_EQ(MustClaim(scope_, "hash-a").Outcome, ClaimOutcome::kRunning);

  // The late first run no longer owns the key: its answer is not the one kept.
  EXPECT_FALSE(store_->Complete(ctx_, scope_, dead.Owner, StoredAnswer{500, "late", "text/plain"}));
  (void)store_->Release(ctx_, scope_, dead.Owner);
  // Succeeds only if the dead owner's Release just above left the new claim in place; that call's
  // own result is ignored.
  ASSERT_TRUE(store_->Complete(ctx_, scope_, taken.Owner, answer_));
  const auto repeat = MustClaim(scope_, "hash-a");
  ASSERT_EQ(repeat.Outcome, ClaimOutcome::kAnswered);
  EXPECT_EQ(repeat.Answer->Body, answer_.Body);
}

TEST_F(IdempotencyStoreTest, AnAnswerIsReplayedForItsRetentionOnly) {
  const auto first = MustClaim(scope_, "hash-a");
  ASSERT_TRUE(store_->Complete(ctx_, scope_, first.Owner, answer_));
  // One second short of 24 hours the answer is still replayed; two seconds later it is not. The
  // clock stands still between claim and answer, so counting from either gives the same limit.
  clock_.Advance(kRetention - 1s);
  EXPECT_EQ(MustClaim(scope_, "hash-a").Outcome, ClaimOutcome::kAnswered);
  clock_.Advance(2s);
  // Past its retention the entry counts as gone even before the TTL sweep removed it.
  EXPECT_EQ(MustClaim(scope_, "hash-b").Outcome, ClaimOutcome::kClaimed);
}

TEST_F(IdempotencyStoreTest, TheCollectionCarriesATTLIndexOnTheCreationTime) {
  EnsureIdempotencyIndexes(ctx_, log_.Logger(), db_.GetCollection(kIdempotencyKeysCollection),
                           kRetention);
  auto indexes = db_.GetCollection(kIdempotencyKeysCollection).ListIndexes(ctx_);
  ASSERT_TRUE(indexes.has_value()) << indexes.error().Text();
  // Without this flag the test would pass with no matching index at all, since the checks sit
  // inside the loop.
  bool found = false;
  for (const auto& index : *indexes) {
    const auto json = boost::json::parse(index.ToCanonicalJSON()).as_object();
    // MongoDB also lists its built-in index on _id, so other names are skipped.
    if (json.at("name") != "createdAt_ttl") continue;
    found = true;
    EXPECT_TRUE(json.at("key").as_object().contains("createdAt"));
    // Canonical JSON writes every number as {"$numberInt"|"$numberLong"|"$numberDouble": text}.
    const auto& seconds = json.at("expireAfterSeconds").as_object();
    ASSERT_EQ(seconds.size(), 1u);
    // The type tag depends on how the number was stored, so the single value is read whatever its
    // tag: {"$numberInt":"86400"} gives 86400.0, equal to 24 hours in seconds.
    EXPECT_EQ(std::stod(std::string(seconds.begin()->value().as_string())),
              static_cast<double>(std::chrono::seconds(kRetention).count()));
  }
  EXPECT_TRUE(found);
}

// Concurrent first requests of one key: the insert lets exactly one in, every round.
TEST_F(IdempotencyStoreTest, ConcurrentClaimsOfOneKeyLetExactlyOneRun) {
  constexpr int kRounds = 5;
  constexpr int kCallers = 8;
  for (int round = 0; round < kRounds; ++round) {
    // A new key each round, so claims left by earlier rounds do not interfere.
    const IdempotencyScope scope{"user-race", "PayCart", "key-" + std::to_string(round)};
    std::atomic<int> claimed{0};
    std::atomic<int> running{0};
    std::atomic<int> failed{0};
    // Holds every thread until all eight have arrived, so the claims reach the store as close
    // together as possible.
    std::barrier start(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        start.arrive_and_wait();
        auto claim = store_->Claim(ctx_, scope, "hash");
        if (!claim) {
          ++failed;
        } else if (claim->Outcome == ClaimOutcome::kClaimed) {
          ++claimed;
        } else if (claim->Outcome == ClaimOutcome::kRunning) {
          ++running;
        }
      });
    }
    // The threads use this round's locals by reference, so they must end before the counters are
    // read and the locals go away.
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(failed.load(), 0) << "round " << round;
    EXPECT_EQ(claimed.load(), 1) << "round " << round;
    // Seven losers must all see a running claim. Any other outcome is counted nowhere and makes
    // this sum fall short.
    EXPECT_EQ(running.load(), kCallers - 1) << "round " << round;
  }
}

// Repeats that find one abandoned claim together: only one of them takes it over.
TEST_F(IdempotencyStoreTest, ConcurrentTakeOversOfAnAbandonedClaimLetExactlyOneRun) {
  constexpr int kRounds = 5;
  constexpr int kCallers = 8;
  for (int round = 0; round < kRounds; ++round) {
    const IdempotencyScope scope{"user-takeover", "PayCart", "key-" + std::to_string(round)};
    ASSERT_EQ(MustClaim(scope, "hash").Outcome, ClaimOutcome::kClaimed);
    // The clock keeps adding up over the rounds, but each round's claim is made at the current
    // time, so 61 more seconds end its lease.
    clock_.Advance(kLease + 1s);
    std::atomic<int> claimed{0};
    std::barrier start(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        start.arrive_and_wait();
        auto claim = store_->Claim(ctx_, scope, "hash");
        if (claim && claim->Outcome == ClaimOutcome::kClaimed) ++claimed;
      });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(claimed.load(), 1) << "round " << round;
  }
}

// A run that named its act is never replaced blindly: every repeat without an answer learns
// the act to look up, and may take the key only once the first run is gone (its lease ran
// out) or ended without knowing its outcome.
TEST_F(IdempotencyStoreTest, ARunThatNamedItsActLeavesItToBeLookedUp) {
  struct Case {
    std::string name;
    // What became of the first run.
    std::function<void(const IdempotencyScope& scope, const IdempotencyClaim& first)> end;
    // What the repeat's Takeable must be after end has run.
    bool takeable;
  };
  const std::vector<Case> cases = {
      {"still running", [](const IdempotencyScope&, const IdempotencyClaim&) {}, false},
      {"died",
       [this](const IdempotencyScope&, const IdempotencyClaim&) { clock_.Advance(kLease + 1s); },
       true},
      {"outcome unknown",
       [this](const IdempotencyScope& scope, const IdempotencyClaim& first) {
         // A fatal assertion here leaves only this lambda; the test body goes on with the checks
         // below.
         ASSERT_TRUE(store_->MarkUnknown(ctx_, scope, first.Owner));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IdempotencyScope scope{"user-act", "PayCart", c.name};
    auto first = store_->Claim(ctx_, scope, "hash", "act-1");
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->Outcome, ClaimOutcome::kClaimed);
    EXPECT_EQ(first->ActID, "act-1");
    c.end(scope, *first);
    // Offers an act of its own, but the stored one must come back: act-1 is what may have happened
    // and has to be looked up.
    auto repeat = store_->Claim(ctx_, scope, "hash", "act-2");
    ASSERT_TRUE(repeat.has_value());
    ASSERT_EQ(repeat->Outcome, ClaimOutcome::kPending);
    EXPECT_EQ(repeat->ActID, "act-1");
    EXPECT_EQ(repeat->Takeable, c.takeable);
    // The body is compared before the act matters, so a different hash gets no pending act in any
    // of the cases.
    EXPECT_EQ(store_->Claim(ctx_, scope, "other", "act-3")->Outcome, ClaimOutcome::kOtherBody);

    // The act did not happen: a new run takes the key under a new act, once.
    auto taken = store_->TakeOver(ctx_, scope, repeat->Owner, "act-4");
    ASSERT_TRUE(taken.has_value());
    // Expected in the still running case too, where Takeable was false: TakeOver goes by the owner
    // it is given, so it is for the caller to check Takeable first.
    ASSERT_EQ(taken->Outcome, ClaimOutcome::kClaimed);
    EXPECT_EQ(taken->ActID, "act-4");
    // The first takeover replaced the owner, so the same old token no longer matches and the
    // second attempt finds the new run.
    EXPECT_EQ(store_->TakeOver(ctx_, scope, repeat->Owner, "act-5")->Outcome,
              ClaimOutcome::kRunning);
    auto after = store_->Claim(ctx_, scope, "hash", "act-6");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->ActID, "act-4");
    // The new run has a fresh lease and a known state, even in the case where the old run was
    // marked unknown.
    EXPECT_FALSE(after->Takeable);
    ASSERT_TRUE(store_->Complete(ctx_, scope, taken->Owner, answer_));
    EXPECT_EQ(store_->Claim(ctx_, scope, "hash", "act-7")->Outcome, ClaimOutcome::kAnswered);
  }
}

TEST_F(IdempotencyStoreTest, ConcurrentTakeOversOfAnUnknownRunLetExactlyOneRun) {
  constexpr int kRounds = 5;
  constexpr int kCallers = 8;
  for (int round = 0; round < kRounds; ++round) {
    const IdempotencyScope scope{"user-unknown", "PayCart", "key-" + std::to_string(round)};
    auto first = store_->Claim(ctx_, scope, "hash", "act-first");
    ASSERT_TRUE(first.has_value());
    // Makes the key takeable at once, with no need to move the clock past the lease.
    ASSERT_TRUE(store_->MarkUnknown(ctx_, scope, first->Owner));
    std::atomic<int> claimed{0};
    std::barrier start(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      // The index is copied because the loop changes it while threads run; the rest is shared by
      // reference until the join.
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        auto pending = store_->Claim(ctx_, scope, "hash", "act-" + std::to_string(i));
        // A caller that arrives after the winner sees the new run, which is not takeable, and
        // leaves.
        if (!pending || pending->Outcome != ClaimOutcome::kPending || !pending->Takeable) return;
        // Several callers may have read the same old owner; the first to swap it wins, and the
        // others' token no longer matches.
        auto taken = store_->TakeOver(ctx_, scope, pending->Owner, "act-" + std::to_string(i));
        if (taken && taken->Outcome == ClaimOutcome::kClaimed) ++claimed;
      });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(claimed.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace customer::storage
