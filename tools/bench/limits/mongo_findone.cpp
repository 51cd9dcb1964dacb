// The database's floor for an account read: libmongoc alone, a client pool configured as the
// service's, and the account read's query (live account of one user, the oldest first, limit
// 1, maxTimeMS) by a unique user id on seeded documents, from as many threads as the service
// has workers. Seeds a database of its own and drops it at the end.
#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

namespace {

constexpr const char* kProgram = "bench-mongo-findone";
constexpr const char* kUsage =
    R"(usage: bench-mongo-findone --mongo-uri mongodb://127.0.0.1:PORT [--threads N]
                           [--pool-size N] [--documents N] [--duration S] [--count N]

Seeds a database of its own with account-shaped documents, reads them back one at a time by
user id from --threads threads sharing one client pool, drops the database and prints:
{"name":"mongo-findone","threads":..,"pool_size":..,"ops":..,"ops_per_second":..,
 "cpu_microseconds_per_op":..,"p50_us":..,"p99_us":..}
CPU is this process's user plus system time over the measured run.

  --mongo-uri  the server, on loopback; credentials and options in the URI are kept
  --threads    reading threads (default 16, the service's worker threads)
  --pool-size  the client pool's maximum (default 100, the driver's default, which the
               service keeps)
  --documents  documents seeded (default 1000); each read picks one at random
  --duration   seconds measured (default 5)
  --count      reads in all; ends the run early when reached
)";

// The service's own settings of its pool.
constexpr std::int32_t kServerSelectionTimeoutMs = 5000;
constexpr std::int64_t kMaxTimeMs = 20'000;

std::string UserID(std::int64_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "bench%019lld", static_cast<long long>(i));
  return text;
}

struct Pool {
  mongoc_client_pool_t* pool = nullptr;
  ~Pool() {
    if (pool != nullptr) mongoc_client_pool_destroy(pool);
  }
};

bool Command(mongoc_client_pool_t* pool, const char* db, const bson_t* command,
             std::string& error_text) {
  mongoc_client_t* client = mongoc_client_pool_pop(pool);
  bson_error_t error;
  const bool ok = mongoc_client_command_simple(client, db, command, nullptr, nullptr, &error);
  if (!ok) error_text = error.message;
  mongoc_client_pool_push(pool, client);
  return ok;
}

bool Seed(mongoc_client_pool_t* pool, const std::string& db, std::int64_t documents,
          std::string& error_text) {
  bson_t* index = BCON_NEW("createIndexes", BCON_UTF8("accounts"), "indexes", "[", "{", "key", "{",
                           "userId", BCON_INT32(1), "isDeleted", BCON_INT32(1), "}", "name",
                           BCON_UTF8("userId_1_isDeleted_1"), "}", "]");
  const bool indexed = Command(pool, db.c_str(), index, error_text);
  bson_destroy(index);
  if (!indexed) return false;

  mongoc_client_t* client = mongoc_client_pool_pop(pool);
  mongoc_collection_t* collection = mongoc_client_get_collection(client, db.c_str(), "accounts");
  mongoc_bulk_operation_t* bulk =
      mongoc_collection_create_bulk_operation_with_opts(collection, nullptr);
  const std::int64_t now_ms = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
  for (std::int64_t i = 0; i < documents; ++i) {
    const std::string user = UserID(i);
    bson_t* doc = BCON_NEW(
        "userId", BCON_UTF8(user.c_str()), "liveUserId", BCON_UTF8(user.c_str()), "name", "{",
        "firstname", BCON_UTF8("Bench"), "secondname", BCON_UTF8("User"), "}", "cart", "[",
        BCON_UTF8("6560f1a2b3c4d5e6f7a8d001"), "]", "wallet", "{", "currency", BCON_UTF8("RUB"),
        "cash", BCON_INT64(100000), "purchasesAmount", BCON_INT64(0), "spent", BCON_INT64(0),
        "money", BCON_INT64(100000), "}", "status", BCON_UTF8("no"), "isDeleted", BCON_BOOL(false),
        "createdAt", BCON_DATE_TIME(now_ms), "updatedAt", BCON_DATE_TIME(now_ms));
    mongoc_bulk_operation_insert(bulk, doc);
    bson_destroy(doc);
  }
  bson_error_t error;
  const bool ok = mongoc_bulk_operation_execute(bulk, nullptr, &error) != 0;
  if (!ok) error_text = error.message;
  mongoc_bulk_operation_destroy(bulk);
  mongoc_collection_destroy(collection);
  mongoc_client_pool_push(pool, client);
  return ok;
}

// One read as the service makes it: a client from the pool, the collection, a find with
// limit 1 and the request's time as maxTimeMS, the first document, everything given back.
bool FindOne(mongoc_client_pool_t* pool, const std::string& db, const std::string& user,
             std::string& error_text) {
  mongoc_client_t* client = mongoc_client_pool_pop(pool);
  mongoc_collection_t* collection = mongoc_client_get_collection(client, db.c_str(), "accounts");
  bson_t* filter = BCON_NEW("userId", BCON_UTF8(user.c_str()), "isDeleted", BCON_BOOL(false));
  bson_t* opts = BCON_NEW("limit", BCON_INT64(1), "sort", "{", "createdAt", BCON_INT32(1), "_id",
                          BCON_INT32(1), "}", "maxTimeMS", BCON_INT64(kMaxTimeMs));
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(collection, filter, opts, nullptr);
  const bson_t* doc = nullptr;
  bool found = false;
  while (mongoc_cursor_next(cursor, &doc)) found = true;
  bson_error_t error;
  bool ok = true;
  if (mongoc_cursor_error(cursor, &error)) {
    error_text = error.message;
    ok = false;
  } else if (!found) {
    error_text = "no document of user " + user;
    ok = false;
  }
  mongoc_cursor_destroy(cursor);
  bson_destroy(opts);
  bson_destroy(filter);
  mongoc_collection_destroy(collection);
  mongoc_client_pool_push(pool, client);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options(kProgram, kUsage,
                         {{"--mongo-uri", ""},
                          {"--threads", "16"},
                          {"--pool-size", "100"},
                          {"--documents", "1000"},
                          {"--duration", "5"},
                          {"--count", ""}});
  options.Parse(argc, argv);
  if (options.Text("--mongo-uri").empty()) options.Usage("--mongo-uri is required");
  const auto threads = static_cast<int>(options.Integer("--threads", 1, 256));
  const auto pool_size = static_cast<std::int32_t>(options.Integer("--pool-size", 1, 1000));
  const auto documents = options.Integer("--documents", 1, 1'000'000);
  const bench::Bound bound = bench::BoundOf(options);

  mongoc_init();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(options.Text("--mongo-uri").c_str(), &error);
  if (uri == nullptr) bench::Die(kProgram, std::string("bad --mongo-uri: ") + error.message);
  for (const mongoc_host_list_t* host = mongoc_uri_get_hosts(uri); host != nullptr;
       host = host->next) {
    if (!bench::IsLoopback(host->host)) {
      bench::Die(kProgram,
                 std::string("--mongo-uri must name loopback hosts only, not ") + host->host);
    }
  }
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                 kServerSelectionTimeoutMs);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, pool_size);
  Pool pool;
  pool.pool = mongoc_client_pool_new_with_error(uri, &error);
  mongoc_uri_destroy(uri);
  if (pool.pool == nullptr)
    bench::Die(kProgram, std::string("cannot make a pool: ") + error.message);
  mongoc_client_pool_set_error_api(pool.pool, MONGOC_ERROR_API_VERSION_2);

  std::random_device entropy;
  const std::string db =
      "bench_findone_" + std::to_string(::getpid()) + "_" + std::to_string(entropy() % 1'000'000);
  std::string error_text;
  if (!Seed(pool.pool, db, documents, error_text)) {
    bson_t* drop = BCON_NEW("dropDatabase", BCON_INT32(1));
    std::string ignored;
    Command(pool.pool, db.c_str(), drop, ignored);
    bson_destroy(drop);
    bench::Die(kProgram, "cannot seed " + db + ": " + error_text);
  }

  // Every thread warms its client up (connection, handshake) before the clock starts.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<std::int64_t> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
  std::vector<std::string> errors(static_cast<std::size_t>(threads));
  bench::Clock::time_point start;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto& mine = latencies[static_cast<std::size_t>(t)];
      auto& my_error = errors[static_cast<std::size_t>(t)];
      std::mt19937_64 random(static_cast<std::uint64_t>(t) * 7919 + 1);
      std::uniform_int_distribution<std::int64_t> pick(0, documents - 1);
      for (int i = 0; i < 20 && !failed; ++i) {
        if (!FindOne(pool.pool, db, UserID(pick(random)), my_error)) failed = true;
      }
      ++ready;
      while (!go.load()) std::this_thread::yield();
      mine.reserve(1 << 16);
      while (!failed.load()) {
        const auto taken = done.fetch_add(1);
        if (bound.Over(start, taken)) break;
        const auto began = bench::Clock::now();
        if (!FindOne(pool.pool, db, UserID(pick(random)), my_error)) {
          failed = true;
          break;
        }
        mine.push_back(bench::MicrosSince(began));
      }
    });
  }
  while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto cpu_before = bench::ProcessCPUMicros();
  start = bench::Clock::now();
  go = true;
  for (auto& worker : workers) worker.join();
  const double seconds = bench::MicrosSince(start) / 1e6;
  const auto cpu = bench::ProcessCPUMicros() - cpu_before;

  bson_t* drop = BCON_NEW("dropDatabase", BCON_INT32(1));
  std::string drop_error;
  const bool dropped = Command(pool.pool, db.c_str(), drop, drop_error);
  bson_destroy(drop);
  if (failed) {
    for (const auto& text : errors) {
      if (!text.empty()) bench::Die(kProgram, "a read failed: " + text);
    }
    bench::Die(kProgram, "a read failed");
  }
  if (!dropped) bench::Die(kProgram, "cannot drop " + db + ": " + drop_error);

  std::vector<double> all;
  for (auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  const double ops = static_cast<double>(all.size());
  std::printf(
      "{\"name\":\"mongo-findone\",\"threads\":%d,\"pool_size\":%d,\"documents\":%lld,"
      "\"ops\":%zu,\"seconds\":%.3f,\"ops_per_second\":%.1f,\"cpu_microseconds_per_op\":%.2f,"
      "\"p50_us\":%.1f,\"p99_us\":%.1f}\n",
      threads, pool_size, static_cast<long long>(documents), all.size(), seconds, ops / seconds,
      ops > 0 ? static_cast<double>(cpu) / ops : 0.0, bench::Percentile(all, 0.5),
      bench::Percentile(all, 0.99));
  mongoc_client_pool_destroy(pool.pool);
  pool.pool = nullptr;
  mongoc_cleanup();
  return 0;
}
