/*
 * Counts and times the service's work as Prometheus metrics and renders them as text. One registry
 * owns the series; a nested struct registers the families at construction and keeps references
 * that the recording methods go through. Series whose labels are known early are resolved to
 * pointers, so recording them needs no label lookup, while those labelled at the call are looked
 * up each time. Route handles cache a counter per status, peer handles one per outcome, and the
 * gRPC path keeps a map by method. Serialising joins process metrics to what the registry
 * collected.
 */
#include "core/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>

#include "core/mutex.h"
#include "core/process_metrics.h"

#ifndef CUSTOMER_VERSION
// Fallback for a build that does not define the macro; CurrentBuild passes the value on, and the
// constructor makes it a label of the build gauge.
#define CUSTOMER_VERSION "unknown"
#endif
#ifndef CUSTOMER_COMMIT
#define CUSTOMER_COMMIT "unknown"
#endif

namespace customer::core {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// From a millisecond to ten seconds: the span between a cached read and a peer at its timeout.
const Histogram::BucketBoundaries& LatencyBuckets() {
  // Upper bounds in seconds, which must stay in ascending order. A 30 ms call is first counted in
  // the 0.05 bucket, and one of 12 s falls only in the +Inf bucket that the library adds. The
  // REST, gRPC, peer and Kafka histograms share these bounds, so their figures can be compared.
  static const Histogram::BucketBoundaries buckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                   0.25,  0.5,    1,     2.5,  5,     10};
  return buckets;
}

double Seconds(std::chrono::steady_clock::duration elapsed) {
  // Converting to a floating-point duration keeps the fraction: 1500 microseconds become 0.0015,
  // where a cast to whole seconds would give 0.
  return std::chrono::duration<double>(elapsed).count();
}

// Indexed by the numeric value of PeerOutcome: Peer pairs name i with slot i, and
// PeerMetrics::Observe picks the slot from the enum. Reordering one without the other would count
// outcomes under the wrong label.
constexpr std::array<std::string_view, kPeerOutcomes> kOutcomeNames{"ok", "error", "failed",
                                                                    "timeout"};

// The names the call log uses too; anything outside the known codes is "Unknown".
constexpr std::array<std::string_view, 17> kGrpcCodeNames{
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

}  // namespace

BuildInfo CurrentBuild() { return BuildInfo{CUSTOMER_VERSION, CUSTOMER_COMMIT}; }

// Holds the families and the series without labels by reference. The registry owns them, so it
// must exist before this struct is built and outlive it. The last members are caches filled as
// routes and gRPC methods become known.
struct Metrics::Families {
  // Where `.Add({})` follows Register, the family's one unlabelled series is created here and is
  // exported as 0 before its first event. A family left without it has no series until a set of
  // labels is first added, which happens in the constructor of Metrics, in a handle or in a
  // recording method.
  explicit Families(prometheus::Registry& registry)
      : build_info(prometheus::BuildGauge()
                       .Name("customer_build_info")
                       .Help("Version and commit of the running binary; always 1")
                       .Register(registry)),
        rest_requests(prometheus::BuildCounter()
                          .Name("customer_http_requests_total")
                          .Help("REST requests answered, by operation and status")
                          .Register(registry)),
        rest_latency(prometheus::BuildHistogram()
                         .Name("customer_http_request_duration_seconds")
                         .Help("Time from a REST request's dispatch to its answer, by operation")
                         .Register(registry)),
        connections_open(prometheus::BuildGauge()
                             .Name("customer_http_connections_open")
                             .Help("REST connections open now")
                             .Register(registry)
                             .Add({})),
        connections_refused(prometheus::BuildCounter()
                                .Name("customer_http_connections_refused_total")
                                .Help("REST connections turned away at a connection cap")
                                .Register(registry)
                                .Add({})),
        grpc_calls(prometheus::BuildCounter()
                       .Name("customer_grpc_calls_total")
                       .Help("gRPC calls served, by method and status code")
                       .Register(registry)),
        grpc_latency(prometheus::BuildHistogram()
                         .Name("customer_grpc_call_duration_seconds")
                         .Help("Time to serve a gRPC call, by method")
                         .Register(registry)),
        traceparents(prometheus::BuildCounter()
                         .Name("customer_traceparent_total")
                         .Help("Requests by edge and how their traceparent was taken: accepted, "
                               "absent or invalid (both of which start a new trace)")
                         .Register(registry)),
        peer_calls(prometheus::BuildCounter()
                       .Name("customer_peer_calls_total")
                       .Help("Calls to peer services, by peer and outcome")
                       .Register(registry)),
        peer_latency(prometheus::BuildHistogram()
                         .Name("customer_peer_call_duration_seconds")
                         .Help("Time of a call to a peer service until it ended, by peer")
                         .Register(registry)),
        kafka_latency(prometheus::BuildHistogram()
                          .Name("customer_kafka_produce_duration_seconds")
                          .Help("Time from producing a record to its acknowledgement or refusal")
                          .Register(registry)
                          .Add({}, LatencyBuckets())),
        kafka_failures(prometheus::BuildCounter()
                           .Name("customer_kafka_produce_failures_total")
                           .Help("Records the brokers refused or that were not delivered in time")
                           .Register(registry)
                           .Add({})),
        kafka_fatal(prometheus::BuildCounter()
                        .Name("customer_kafka_producer_fatal_errors_total")
                        .Help("Fatal errors of the Kafka producer, each followed by a new producer")
                        .Register(registry)
                        .Add({})),
        wallet_conflicts(prometheus::BuildCounter()
                             .Name("customer_wallet_conflicts_total")
                             .Help("Wallet writes that met a concurrent change, by what followed")
                             .Register(registry)),
        wallet_retried(wallet_conflicts.Add({{"result", "retried"}})),
        wallet_gave_up(wallet_conflicts.Add({{"result", "gave_up"}})),
        background_pending(prometheus::BuildGauge()
                               .Name("customer_background_writes_pending")
                               .Help("Background writes started and not yet ended")
                               .Register(registry)
                               .Add({})),
        background_failed(prometheus::BuildCounter()
                              .Name("customer_background_writes_failed_total")
                              .Help("Background writes that could not store their record")
                              .Register(registry)
                              .Add({})),
        outbox_entries(prometheus::BuildGauge()
                           .Name("customer_outbox_entries")
                           .Help("Money acts whose records or publications are still owed")
                           .Register(registry)
                           .Add({})),
        outbox_oldest(prometheus::BuildGauge()
                          .Name("customer_outbox_oldest_age_seconds")
                          .Help("Age of the oldest unfinished money act (0 when none)")
                          .Register(registry)
                          .Add({})),
        outbox_relay_finished(prometheus::BuildCounter()
                                  .Name("customer_outbox_relay_finished_total")
                                  .Help("Money acts finished by the relay")
                                  .Register(registry)
                                  .Add({})),
        outbox_relay_failures(prometheus::BuildCounter()
                                  .Name("customer_outbox_relay_failures_total")
                                  .Help("Relay attempts that failed, by step")
                                  .Register(registry)),
        books_checked(prometheus::BuildCounter()
                          .Name("customer_books_accounts_checked_total")
                          .Help("Accounts whose books the audit checked, by outcome")
                          .Register(registry)),
        books_problems(prometheus::BuildCounter()
                           .Name("customer_books_problems_total")
                           .Help("Checks of the books audit that failed, by check")
                           .Register(registry)),
        books_last_checked(prometheus::BuildGauge()
                               .Name("customer_books_last_pass_accounts_checked")
                               .Help("Accounts checked by the last full pass of the books audit")
                               .Register(registry)
                               .Add({})),
        books_last_off(prometheus::BuildGauge()
                           .Name("customer_books_last_pass_accounts_off")
                           .Help("Accounts found off by the last full pass of the books audit")
                           .Register(registry)
                           .Add({})),
        books_last_end(prometheus::BuildGauge()
                           .Name("customer_books_last_pass_end_timestamp_seconds")
                           .Help("When the last full pass of the books audit ended (Unix time)")
                           .Register(registry)
                           .Add({})),
        books_last_duration(prometheus::BuildGauge()
                                .Name("customer_books_last_pass_duration_seconds")
                                .Help("How long the last full pass of the books audit took")
                                .Register(registry)
                                .Add({})),
        outbox_left(prometheus::BuildCounter()
                        .Name("customer_outbox_left_to_relay_total")
                        .Help("Money acts answered with their records or publications left to "
                              "the relay, by act")
                        .Register(registry)),
        finisher_full(prometheus::BuildCounter()
                          .Name("customer_outbox_finisher_full_total")
                          .Help("Money acts whose publication and removal found the finisher's "
                                "queue full and were left to the relay, by act")
                          .Register(registry)),
        outbox_parked(prometheus::BuildCounter()
                          .Name("customer_outbox_parked_total")
                          .Help("Money acts parked after too many failed attempts")
                          .Register(registry)
                          .Add({})),
        outbox_undecodable(prometheus::BuildCounter()
                               .Name("customer_outbox_undecodable_total")
                               .Help("Accounts the relay skipped because it could not read them")
                               .Register(registry)
                               .Add({})),
        money_outcomes(prometheus::BuildCounter()
                           .Name("customer_money_outcomes_resolved_total")
                           .Help("Money writes without a clear answer, looked up by their entry "
                                 "id, by act and outcome")
                           .Register(registry)),
        money_alarms(prometheus::BuildCounter()
                         .Name("customer_money_alarms_total")
                         .Help("Payments refused or records refused because another act or "
                               "account holds the same payment, by kind")
                         .Register(registry)) {}

  Family<Gauge>& build_info;
  Family<Counter>& rest_requests;
  Family<Histogram>& rest_latency;
  Gauge& connections_open;
  Counter& connections_refused;
  Family<Counter>& grpc_calls;
  Family<Histogram>& grpc_latency;
  Family<Counter>& traceparents;
  // By edge (rest, grpc), then origin; resolved at start, so a request only increments.
  std::array<std::array<Counter*, kTraceOrigins>, 2> traceparent_by{};
  Family<Counter>& peer_calls;
  Family<Histogram>& peer_latency;
  Histogram& kafka_latency;
  Counter& kafka_failures;
  Counter& kafka_fatal;
  // Must stay declared before the two counters below: members are initialised in order of
  // declaration, and both are made by calling Add on this family.
  Family<Counter>& wallet_conflicts;
  Counter& wallet_retried;
  Counter& wallet_gave_up;
  Gauge& background_pending;
  Counter& background_failed;
  Gauge& outbox_entries;
  Gauge& outbox_oldest;
  Counter& outbox_relay_finished;
  Family<Counter>& outbox_relay_failures;
  Family<Counter>& books_checked;
  Family<Counter>& books_problems;
  Gauge& books_last_checked;
  Gauge& books_last_off;
  Gauge& books_last_end;
  Gauge& books_last_duration;
  Family<Counter>& outbox_left;
  Family<Counter>& finisher_full;
  Counter& outbox_parked;
  Counter& outbox_undecodable;
  Family<Counter>& money_outcomes;
  Family<Counter>& money_alarms;

  // What Rest and the gRPC hook resolve; guarded by `mutex`, which only first uses take.
  Mutex mutex;
  // A deque leaves its elements in place when it grows at the end. That matters because the tables
  // in `rests` keep pointers to these routes, and Rest hands out references to its elements; a
  // vector would move them on growth.
  std::deque<RouteMetrics> routes GUARDED_BY(mutex);
  std::deque<RestMetrics> rests GUARDED_BY(mutex);
  // The counters cached for one method. `by_code` is indexed like kGrpcCodeNames, and a slot stays
  // null until that code is first seen; the latency has no code label, so one histogram serves all
  // codes.
  struct GrpcMethod {
    Histogram* latency = nullptr;
    std::array<Counter*, kGrpcCodeNames.size()> by_code{};
  };
  // The transparent comparison lets GrpcCall search with a string_view, so a method already known
  // costs no string allocation.
  std::map<std::string, GrpcMethod, std::less<>> grpc_methods GUARDED_BY(mutex);
};

// The families are built from the registry, so `registry_` has to be initialised first.
Metrics::Metrics(const BuildInfo& build)
    : registry_(std::make_shared<prometheus::Registry>()),
      families_(std::make_unique<Families>(*registry_)) {
  // The information is in the labels; the constant 1 lets a query multiply by this gauge to attach
  // version and commit to other series.
  families_->build_info.Add({{"version", build.Version}, {"commit", build.Commit}}).Set(1);
  // The order is the index used by TraceparentTaken: 0 for rest, 1 for grpc. kOrigins below must
  // likewise follow the numeric values of TraceOrigin.
  constexpr std::array<std::string_view, 2> kEdges{"rest", "grpc"};
  constexpr std::array<std::string_view, kTraceOrigins> kOrigins{"accepted", "absent", "invalid"};
  for (std::size_t e = 0; e < kEdges.size(); ++e) {
    for (std::size_t o = 0; o < kOrigins.size(); ++o) {
      // Creating all the pairs here exports them at 0 from the start and leaves no null pointer
      // for TraceparentTaken to meet.
      families_->traceparent_by[e][o] = &families_->traceparents.Add(
          {{"edge", std::string(kEdges[e])}, {"traceparent", std::string(kOrigins[o])}});
    }
  }
}

// Defaulted here because Families is a complete type only in this file, and destroying it needs
// the full definition.
Metrics::~Metrics() = default;

std::string Metrics::Serialize() const {
  std::ostringstream out;
  auto families = registry_->Collect();
  // Process metrics are not in the registry; they are asked for on each call and appended to the
  // collected copy, so the registry itself stays unchanged.
  for (auto& family : ProcessMetricFamilies()) families.push_back(std::move(family));
  prometheus::TextSerializer().Serialize(out, families);
  // Calling str() on an rvalue stream lets the text be moved out instead of copied.
  return std::move(out).str();
}

// The histogram is resolved now, the counters by status only as statuses occur. Two handles with
// the same route name share one histogram, since adding the same labels again returns the existing
// series.
RouteMetrics::RouteMetrics(Metrics& owner, std::string route)
    : owner_(owner),
      route_(std::move(route)),
      latency_(&owner.families_->rest_latency.Add({{"route", route_}}, LatencyBuckets())) {}

// Counts one answered request under its status and adds its time to the route's histogram, which
// has no status label. After the first request with a given status the counter comes straight from
// the slot, without a lookup by labels.
void RouteMetrics::Observe(unsigned status, std::chrono::steady_clock::duration elapsed) {
  // A status outside 100 to 599 is counted as 500, which keeps the index below within 0 to 499:
  // 404 uses slot 304, while 0 becomes 500 and uses slot 400.
  if (status < 100 || status > 599) status = 500;
  auto& slot = by_status_[status - 100];
  // Pairs with the release store below: a thread that sees the pointer also sees the finished
  // counter behind it.
  Counter* counter = slot.load(std::memory_order_acquire);
  if (counter == nullptr) {
    counter = &owner_.RestCounter(route_, status);
    // Threads racing on the same empty slot store the same pointer, so whichever store comes last
    // changes nothing and no increment is lost.
    slot.store(counter, std::memory_order_release);
  }
  counter->Increment();
  latency_->Observe(Seconds(elapsed));
}

prometheus::Counter& Metrics::RestCounter(const std::string& route, unsigned status) {
  // Family::Add hands back the existing counter for labels it has seen, so two threads that
  // race on a first use share one counter.
  return families_->rest_requests.Add({{"route", route}, {"status", std::to_string(status)}});
}

// Finds the handle by binary search, which relies on the order that Rest gives the table. An
// unknown id gets the unmatched handle, so arbitrary ids cannot add label values.
RouteMetrics& RestMetrics::Route(std::string_view operation_id) const {
  const auto found =
      std::lower_bound(routes_.begin(), routes_.end(), operation_id,
                       [](const Entry& entry, std::string_view id) { return entry.id < id; });
  // lower_bound gives the first id not less than the one sought, which may be a different one:
  // with "a" and "c" in the table, a search for "b" stops at "c". Hence the test for equality.
  if (found != routes_.end() && found->id == operation_id) return *found->metrics;
  return *unmatched_;
}

// Builds the route table for one set of operation ids. The result is kept in `rests`, so the
// reference stays valid as long as this object lives. A later call builds a table of its own, but
// routes of the same name still count into the same series.
const RestMetrics& Metrics::Rest(const std::vector<std::string>& operation_ids) {
  MutexLock lock(families_->mutex);
  auto& rest = families_->rests.emplace_back();
  // The thread safety analysis checks a lambda's body apart from the function around it, so the
  // lock already held has to be declared here again.
  const auto add = [this](std::string route) REQUIRES(families_->mutex) {
    return &families_->routes.emplace_back(*this, std::move(route));
  };
  // The unmatched route shares the label space with operationIds; one that happens to be
  // called the same is simply counted together with it.
  rest.unmatched_ = add(std::string(RestMetrics::kUnmatched));
  for (const auto& id : operation_ids) {
    // Skipped ids are not in the table, so looking one up ends at the unmatched handle. A
    // duplicate id is harmless: it gets a second handle on the same series, and the search may
    // return either.
    if (id.empty() || id == RestMetrics::kUnmatched) continue;
    auto* route = add(id);
    // The id is taken from the stored route, not from the caller's list, which may be gone once
    // this call returns.
    rest.routes_.push_back({route->route_, route});
  }
  // Must come after the last push_back and use the same ordering as the search in Route. Sorting
  // moves the entries but not the routes they point to.
  std::sort(rest.routes_.begin(), rest.routes_.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  return rest;
}

void Metrics::ConnectionOpened() { families_->connections_open.Increment(); }
// Must be called once for each ConnectionOpened, or the gauge drifts for the life of the process.
// A refused connection has its own counter and does not touch the gauge.
void Metrics::ConnectionClosed() { families_->connections_open.Decrement(); }
void Metrics::ConnectionRefused() { families_->connections_refused.Increment(); }

// Records one served call in two steps: under the lock it finds or creates the method's cached
// series, then it updates them through the copied pointers. A method's entry is never removed, so
// the map grows with the number of distinct method names.
void Metrics::GrpcCall(std::string_view method, int code,
                       std::chrono::steady_clock::duration elapsed) {
  // Index 2 is "Unknown": code 14 stays 14, "Unavailable", while 17 or -1 becomes 2.
  const std::size_t index =
      code >= 0 && static_cast<std::size_t>(code) < kGrpcCodeNames.size() ? code : 2;
  Counter* counter = nullptr;
  Histogram* latency = nullptr;
  {
    // Held for the lookup on each call as well as for a first insertion, since another thread may
    // be changing the map or filling a slot.
    MutexLock lock(families_->mutex);
    auto found = families_->grpc_methods.find(method);
    if (found == families_->grpc_methods.end()) {
      found = families_->grpc_methods.emplace(std::string(method), Families::GrpcMethod{}).first;
      // Runs once per method, when its entry is new, so the pointer is set before another thread
      // can find the entry.
      found->second.latency =
          &families_->grpc_latency.Add({{"method", found->first}}, LatencyBuckets());
    }
    auto& slot = found->second.by_code[index];
    // Counters by code are made on first use, so a method exports only the codes it has returned.
    if (slot == nullptr) {
      slot = &families_->grpc_calls.Add(
          {{"method", found->first}, {"code", std::string(kGrpcCodeNames[index])}});
    }
    counter = slot;
    latency = found->second.latency;
  }
  // Outside the lock: the library's counters and histograms may be updated from several threads,
  // and the registry keeps them in place, so the copied pointers remain valid.
  counter->Increment();
  latency->Observe(Seconds(elapsed));
}

void Metrics::TraceparentTaken(std::string_view edge, TraceOrigin origin) {
  // Anything other than "grpc" is counted as rest.
  const std::size_t e = edge == "grpc" ? 1 : 0;
  const auto o = static_cast<std::size_t>(origin);
  // An origin outside the known range is dropped, as it would index past the array.
  if (o < kTraceOrigins) families_->traceparent_by[e][o]->Increment();
}

// Makes a small handle that is returned by value and points into the registry, so it must not be
// used after the registry is gone. All outcomes are resolved here, which exports them at 0 and
// spares each call a lookup. Asking twice for one peer gives handles on the same series.
PeerMetrics Metrics::Peer(std::string_view peer) {
  PeerMetrics metrics;
  const std::string name(peer);
  metrics.latency_ = &families_->peer_latency.Add({{"peer", name}}, LatencyBuckets());
  for (std::size_t i = 0; i < kPeerOutcomes; ++i) {
    metrics.calls_[i] =
        &families_->peer_calls.Add({{"peer", name}, {"outcome", std::string(kOutcomeNames[i])}});
  }
  return metrics;
}

void PeerMetrics::Observe(PeerOutcome outcome, std::chrono::steady_clock::duration elapsed) const {
  // A handle without a histogram was not made by Metrics::Peer; recording through it does nothing,
  // so a caller without metrics needs no check of its own.
  if (latency_ == nullptr) return;
  const auto index = static_cast<std::size_t>(outcome);
  // An outcome outside the range is not counted, but its time is still recorded below.
  if (index < kPeerOutcomes) calls_[index]->Increment();
  latency_->Observe(Seconds(elapsed));
}

void Metrics::KafkaProduced(std::chrono::steady_clock::duration elapsed) {
  families_->kafka_latency.Observe(Seconds(elapsed));
}

// Failures add to the same histogram as successes, so its count covers both: 100 calls of
// KafkaProduced and 5 of this one give a count of 105 and 5 failures.
void Metrics::KafkaProduceFailed(std::chrono::steady_clock::duration elapsed) {
  families_->kafka_failures.Increment();
  families_->kafka_latency.Observe(Seconds(elapsed));
}

void Metrics::KafkaProducerFatal() { families_->kafka_fatal.Increment(); }

void Metrics::WalletConflictRetried() { families_->wallet_retried.Increment(); }
void Metrics::WalletConflictGaveUp() { families_->wallet_gave_up.Increment(); }

void Metrics::BackgroundStarted() { families_->background_pending.Increment(); }

// Ends one write announced by BackgroundStarted. The gauge drops whether or not the write failed,
// so a failure must be reported through this one call, not in addition to another.
void Metrics::BackgroundEnded(bool failed) {
  families_->background_pending.Decrement();
  if (failed) families_->background_failed.Increment();
}

// Both gauges are overwritten, so the caller passes the whole backlog, not a change to it, and has
// to call again with zeros once it is empty or the old values remain.
void Metrics::OutboxBacklog(std::int64_t entries, double oldest_age_seconds) {
  families_->outbox_entries.Set(static_cast<double>(entries));
  families_->outbox_oldest.Set(oldest_age_seconds);
}

void Metrics::OutboxRelayFinished() { families_->outbox_relay_finished.Increment(); }

// The series for a step appears on its first failure. Each distinct text becomes a series that
// stays in the registry, so steps should come from a small fixed set; the same holds for the
// labels of the methods below.
void Metrics::OutboxRelayFailed(std::string_view step) {
  families_->outbox_relay_failures.Add({{"step", std::string(step)}}).Increment();
}

void Metrics::OutboxLeftToRelay(std::string_view act) {
  families_->outbox_left.Add({{"act", std::string(act)}}).Increment();
}

void Metrics::FinisherFull(std::string_view act) {
  families_->finisher_full.Add({{"act", std::string(act)}}).Increment();
}

void Metrics::OutboxParked() { families_->outbox_parked.Increment(); }

void Metrics::OutboxUndecodable(std::int64_t accounts) {
  // A counter can only grow, so zero and negative numbers are left out; 3 skipped accounts add 3
  // in one step.
  if (accounts > 0) families_->outbox_undecodable.Increment(static_cast<double>(accounts));
}

// Each pair of act and outcome is a series of its own; totals by act or by outcome come from
// summing in the query.
void Metrics::MoneyOutcomeResolved(std::string_view act, std::string_view outcome) {
  families_->money_outcomes.Add({{"act", std::string(act)}, {"outcome", std::string(outcome)}})
      .Increment();
}

void Metrics::MoneyAlarm(std::string_view kind) {
  families_->money_alarms.Add({{"kind", std::string(kind)}}).Increment();
}

// Adds to a running total as accounts are checked, unlike the gauges of BooksPassEnded, which
// describe one finished pass.
void Metrics::BooksAccountChecked(std::string_view outcome) {
  families_->books_checked.Add({{"outcome", std::string(outcome)}}).Increment();
}

void Metrics::BooksProblem(std::string_view check) {
  families_->books_problems.Add({{"check", std::string(check)}}).Increment();
}

// Replaces the figures of the previous pass. The four gauges are set one after another, so a
// scrape in between can show values from two passes. Until the first call they stay at 0, which
// for the end time means that no pass has been reported yet.
void Metrics::BooksPassEnded(std::int64_t checked, std::int64_t off, double ended_unix_seconds,
                             double duration_seconds) {
  families_->books_last_checked.Set(static_cast<double>(checked));
  families_->books_last_off.Set(static_cast<double>(off));
  families_->books_last_end.Set(ended_unix_seconds);
  families_->books_last_duration.Set(duration_seconds);
}

}  // namespace customer::core
