#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/trace.h"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
}  // namespace prometheus

namespace customer::core {

class Metrics;

// What the build_info gauge carries; the build fills it in (see CurrentBuild).
struct BuildInfo {
  std::string Version;
  std::string Commit;
};

// The version and commit this binary was configured from.
[[nodiscard]] BuildInfo CurrentBuild();

// How a call to a peer ended.
enum class PeerOutcome : std::size_t {
  kOk,       // a success answer
  kError,    // an error answer (HTTP status of 400 or more, a gRPC error code)
  kFailed,   // no usable answer: unreachable, refused, broken
  kTimeout,  // the caller's deadline or cancellation ended it first
};
inline constexpr std::size_t kPeerOutcomes = 4;

// The instruments of one peer, resolved once when its client is built. A default one records
// nothing, so a client built without metrics (tests) needs no checks.
class PeerMetrics {
 public:
  PeerMetrics() = default;
  void Observe(PeerOutcome outcome, std::chrono::steady_clock::duration elapsed) const;

 private:
  friend class Metrics;
  prometheus::Histogram* latency_ = nullptr;
  std::array<prometheus::Counter*, kPeerOutcomes> calls_{};
};

// The instruments of one REST operation: a latency histogram, and a counter per status
// created when that status is first answered, so the exposition shows only statuses seen.
class RouteMetrics {
 public:
  // Built by Metrics::Rest only.
  RouteMetrics(Metrics& owner, std::string route);
  RouteMetrics(const RouteMetrics&) = delete;
  RouteMetrics& operator=(const RouteMetrics&) = delete;
  // A status outside 100..599 counts as 500, as the server answers it.
  void Observe(unsigned status, std::chrono::steady_clock::duration elapsed);

 private:
  friend class Metrics;
  Metrics& owner_;
  std::string route_;
  prometheus::Histogram* latency_;
  std::array<std::atomic<prometheus::Counter*>, 500> by_status_{};
};

// The REST routes of one server, resolved when the server is built: one entry per operation
// of the API document and one for every request that names none. The label set is therefore
// fixed by the document, whatever paths clients send.
class RestMetrics {
 public:
  // The route label of requests that match no operation.
  static constexpr std::string_view kUnmatched = "unmatched";

  // The operation's entry; the unmatched entry for an empty or unknown id.
  [[nodiscard]] RouteMetrics& Route(std::string_view operation_id) const;

 private:
  friend class Metrics;
  struct Entry {
    std::string_view id;
    RouteMetrics* metrics;
  };
  std::vector<Entry> routes_;  // sorted by id
  RouteMetrics* unmatched_ = nullptr;
};

// The service's metrics: one registry, typed families, and the text exposition the admin
// listener serves. Components get a pointer at wiring; one that gets none records nothing.
// Every method is safe from any thread.
class Metrics {
 public:
  explicit Metrics(const BuildInfo& build = CurrentBuild());
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The Prometheus text format of everything recorded so far.
  [[nodiscard]] std::string Serialize() const;

  // REST: the routes of the given operations, resolved now (the result lives as long as this).
  [[nodiscard]] const RestMetrics& Rest(const std::vector<std::string>& operation_ids);
  // REST connections: accepted and counted open, closed, or turned away at a cap.
  void ConnectionOpened();
  void ConnectionClosed();
  void ConnectionRefused();

  // gRPC: one finished call. `method` is one of the service's own method names, so the label
  // set stays that of the registered services; `code` a gRPC status code (0..16).
  void GrpcCall(std::string_view method, int code, std::chrono::steady_clock::duration elapsed);

  // Trace context: how the traceparent of one request was taken at `edge` ("rest" or "grpc").
  void TraceparentTaken(std::string_view edge, TraceOrigin origin);

  // Peers: the instruments of one peer ("auth", "payment", ...).
  [[nodiscard]] PeerMetrics Peer(std::string_view peer);

  // Kafka: one produced record acknowledged, or refused or lost.
  void KafkaProduced(std::chrono::steady_clock::duration elapsed);
  void KafkaProduceFailed(std::chrono::steady_clock::duration elapsed);
  // Kafka: the producer failed fatally and was replaced.
  void KafkaProducerFatal();

  // Wallet writes that met a concurrent change: retried, or given up after the last attempt.
  void WalletConflictRetried();
  void WalletConflictGaveUp();

  // Background writes: one started, one ended (failed when it could not store its record).
  void BackgroundStarted();
  void BackgroundEnded(bool failed);

  // The outbox of unfinished money acts: its size and the age of its oldest act, acts the
  // relay finished, relay attempts that failed at `step` ("scan", "claim", "records",
  // "publish", "remove"), and acts answered with their rest left to the relay (`act`
  // "checkout" or "credit").
  void OutboxBacklog(std::int64_t entries, double oldest_age_seconds);
  void OutboxRelayFinished();
  void OutboxRelayFailed(std::string_view step);
  void OutboxLeftToRelay(std::string_view act);
  // Acts whose publication and removal found the finisher's queue full (`act` as above); each
  // is also counted as left to the relay.
  void FinisherFull(std::string_view act);
  // Acts parked after too many failed attempts, and accounts the relay could not read.
  void OutboxParked();
  void OutboxUndecodable(std::int64_t accounts);
  // A money write without a clear answer, looked up: `outcome` "committed", "not_committed"
  // or "unknown"; `act` "checkout" or "credit".
  void MoneyOutcomeResolved(std::string_view act, std::string_view outcome);
  // One payment claimed by two acts or accounts (`kind` names which), refused and reported.
  void MoneyAlarm(std::string_view kind);

  // The books audit: one account checked ("ok", "off", or "unsettled" when it kept changing
  // while read), one check that failed on it ("money", "spent", "deposits", "overdue",
  // "unreadable"), and the end of a full pass with its counts, its end as Unix seconds and
  // its length.
  void BooksAccountChecked(std::string_view outcome);
  void BooksProblem(std::string_view check);
  void BooksPassEnded(std::int64_t checked, std::int64_t off, double ended_unix_seconds,
                      double duration_seconds);

  struct Families;

 private:
  friend class RouteMetrics;
  prometheus::Counter& RestCounter(const std::string& route, unsigned status);

  std::shared_ptr<prometheus::Registry> registry_;
  std::unique_ptr<Families> families_;
};

}  // namespace customer::core
