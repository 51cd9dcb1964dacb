// The database's floor for an account read: libmongoc alone, a client pool configured as the
// service's, and a find of one document with limit 1 and maxTimeMS, from as many threads as
// the service has workers: by a uniquely indexed key, or with the account read's own filter
// and order (live account of one user, the oldest first) on its index. Seeds a database of its
// own and drops it at the end.
#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "core/context.h"
#include "core/logger.h"
#include "storage/account_repository.h"
#include "storage/mongo.h"

namespace {

constexpr const char* kProgram = "bench-mongo-findone";
constexpr const char* kUsage =
    R"(usage: bench-mongo-findone --mongo-uri mongodb://127.0.0.1:PORT [--threads N]
                           [--pool-size N] [--documents N] [--query unique|account]
                           [--via driver|service] [--duration S] [--count N]

Seeds a database of its own with account-shaped documents, reads them back one at a time by
user id from --threads threads sharing one client pool, drops the database and prints:
{"name":"mongo-findone","via":..,"query":..,"threads":..,"pool_size":..,"documents":..,
 "ops":..,"seconds":..,"ops_per_second":..,"cpu_microseconds_per_op":..,"p50_us":..,"p99_us":..}
CPU is this process's user plus system time over the measured run.

  --mongo-uri  the server, on loopback; credentials and options in the URI are kept
  --threads    reading threads (default 16, the service's worker threads)
  --pool-size  the client pool's maximum (default 100, the driver's default, which the
               service keeps); --via service uses the service's pool as it makes it
  --documents  documents seeded (default 1000); each read picks one at random
  --query      unique (default): {userId} on a unique index on userId;
               account: {userId, isDeleted: false} sorted by {createdAt: 1, _id: 1} on the
               index on {userId, isDeleted, createdAt, _id}, as the service reads an account
  --via        driver (default): libmongoc calls alone;
               service: the service's own account read (its storage layer and pool, the
               record decoded), for the overhead of that layer; implies --query account
  --duration   seconds measured (default 5)
  --count      reads in all; ends the run early when reached
)";

// The service's own settings of its pool.
constexpr std::int32_t kServerSelectionTimeoutMs = 5000;
// Sent to the server as maxTimeMS by the driver's read, and used as the context's timeout by the
// service's read.
constexpr std::int64_t kMaxTimeMs = 20'000;

// Gives a fixed width of 24 characters: "bench" and 19 digits padded with zeros, so 7 becomes
// bench, eighteen zeros and 7. Nineteen digits hold the largest int64, and the 32 bytes leave room
// for the terminator.
std::string UserID(std::int64_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "bench%019lld", static_cast<long long>(i));
  return text;
}

// Owns the pool on early returns from scope. main destroys it by hand at the end and sets it to
// null, which makes the destructor do nothing.
struct Pool {
  mongoc_client_pool_t* pool = nullptr;
  ~Pool() {
    if (pool != nullptr) mongoc_client_pool_destroy(pool);
  }
};

// Runs one command on a borrowed client and gives the client back whether or not it worked.
// error_text is written only on failure.
bool Command(mongoc_client_pool_t* pool, const char* db, const bson_t* command,
             std::string& error_text) {
  mongoc_client_t* client = mongoc_client_pool_pop(pool);
  bson_error_t error;
  const bool ok = mongoc_client_command_simple(client, db, command, nullptr, nullptr, &error);
  if (!ok) error_text = error.message;
  mongoc_client_pool_push(pool, client);
  return ok;
}

bool DropDatabase(mongoc_client_pool_t* pool, const std::string& db, std::string& error_text) {
  bson_t* drop = BCON_NEW("dropDatabase", BCON_INT32(1));
  const bool dropped = Command(pool, db.c_str(), drop, error_text);
  bson_destroy(drop);
  return dropped;
}

// Creates the index first, which also creates the collection, then inserts the documents in one
// bulk. Needs at least one document, because executing an empty bulk is an error; the option's
// lower bound is 1.
bool Seed(mongoc_client_pool_t* pool, const std::string& db, std::int64_t documents,
          bool account_query, std::string& error_text) {
  // The account index puts the two fields matched by equality first and the two sort fields after
  // them, so the server can read the oldest account straight from the index without sorting. The
  // unique one holds because UserID gives a different key for each i.
  bson_t* index = account_query
                      ? BCON_NEW("createIndexes", BCON_UTF8("accounts"), "indexes", "[", "{", "key",
                                 "{", "userId", BCON_INT32(1), "isDeleted", BCON_INT32(1),
                                 "createdAt", BCON_INT32(1), "_id", BCON_INT32(1), "}", "name",
                                 BCON_UTF8("userId_1_isDeleted_1_createdAt_1__id_1"), "}", "]")
                      : BCON_NEW("createIndexes", BCON_UTF8("accounts"), "indexes", "[", "{", "key",
                                 "{", "userId", BCON_INT32(1), "}", "name", BCON_UTF8("userId_1"),
                                 "unique", BCON_BOOL(true), "}", "]");
  const bool indexed = Command(pool, db.c_str(), index, error_text);
  bson_destroy(index);
  if (!indexed) return false;

  // Taken only after Command has returned its own client: with --pool-size 1, holding one while
  // asking for another would wait forever.
  mongoc_client_t* client = mongoc_client_pool_pop(pool);
  mongoc_collection_t* collection = mongoc_client_get_collection(client, db.c_str(), "accounts");
  // Without options the bulk is ordered and stops at its first failing insert.
  mongoc_bulk_operation_t* bulk =
      mongoc_collection_create_bulk_operation_with_opts(collection, nullptr);
  // BSON dates are in milliseconds, so seconds are multiplied by 1000. All documents share this
  // one time.
  const std::int64_t now_ms = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
  for (std::int64_t i = 0; i < documents; ++i) {
    const std::string user = UserID(i);
    // No _id is given, so the driver adds one to each document.
    bson_t* doc = BCON_NEW(
        "userId", BCON_UTF8(user.c_str()), "liveUserId", BCON_UTF8(user.c_str()), "name", "{",
        "firstname", BCON_UTF8("Bench"), "secondname", BCON_UTF8("User"), "}", "cart", "[",
        BCON_UTF8("6560f1a2b3c4d5e6f7a8d001"), "]", "wallet", "{", "currency", BCON_UTF8("RUB"),
        "cash", BCON_INT64(100000), "purchasesAmount", BCON_INT64(0), "spent", BCON_INT64(0),
        "money", BCON_INT64(100000), "}", "status", BCON_UTF8("no"), "isDeleted", BCON_BOOL(false),
        "createdAt", BCON_DATE_TIME(now_ms), "updatedAt", BCON_DATE_TIME(now_ms));
    mongoc_bulk_operation_insert(bulk, doc);
    // The bulk has its own copy by now, so the document can go before the bulk is executed.
    bson_destroy(doc);
  }
  bson_error_t error;
  // Execute returns 0 on failure and a server's id otherwise, hence the comparison.
  const bool ok = mongoc_bulk_operation_execute(bulk, nullptr, &error) != 0;
  if (!ok) error_text = error.message;
  // The bulk and the collection use the client, so both are destroyed before it goes back to the
  // pool, where another thread could take it.
  mongoc_bulk_operation_destroy(bulk);
  mongoc_collection_destroy(collection);
  mongoc_client_pool_push(pool, client);
  return ok;
}

// One read as the service makes it: a client from the pool, the collection, a find with
// limit 1 and the request's time as maxTimeMS, the first document, everything given back.
bool FindOne(mongoc_client_pool_t* pool, const std::string& db, const std::string& user,
             bool account_query, std::string& error_text) {
  // Waits while all clients are out, so with more threads than --pool-size that wait is part of
  // the latency. With 16 threads and a pool of 4, at most 4 reads are under way at once.
  mongoc_client_t* client = mongoc_client_pool_pop(pool);
  mongoc_collection_t* collection = mongoc_client_get_collection(client, db.c_str(), "accounts");
  bson_t* filter = account_query
                       ? BCON_NEW("userId", BCON_UTF8(user.c_str()), "isDeleted", BCON_BOOL(false))
                       : BCON_NEW("userId", BCON_UTF8(user.c_str()));
  // The sort has the same fields and directions as the tail of the account index. A different
  // order here would bring in a sort on the server and change what is measured.
  bson_t* opts = account_query
                     ? BCON_NEW("limit", BCON_INT64(1), "sort", "{", "createdAt", BCON_INT32(1),
                                "_id", BCON_INT32(1), "}", "maxTimeMS", BCON_INT64(kMaxTimeMs))
                     : BCON_NEW("limit", BCON_INT64(1), "maxTimeMS", BCON_INT64(kMaxTimeMs));
  // Sends nothing yet; the query goes out at the first mongoc_cursor_next.
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(collection, filter, opts, nullptr);
  const bson_t* doc = nullptr;
  // The loop reads the cursor to its end; limit 1 means it finds one document at most. doc belongs
  // to the cursor and is not freed here.
  bool found = false;
  while (mongoc_cursor_next(cursor, &doc)) found = true;
  bson_error_t error;
  bool ok = true;
  // mongoc_cursor_next returns false both at the end and on an error, so the error is asked for
  // first. Otherwise a failed query would be reported as a missing document.
  if (mongoc_cursor_error(cursor, &error)) {
    error_text = error.message;
    ok = false;
  } else if (!found) {
    error_text = "no document of user " + user;
    ok = false;
  }
  // The cursor goes before the collection and the client it reads through.
  mongoc_cursor_destroy(cursor);
  bson_destroy(opts);
  bson_destroy(filter);
  mongoc_collection_destroy(collection);
  mongoc_client_pool_push(pool, client);
  return ok;
}

// The driver's own chatter (debug, info) stays out; warnings and worse explain failures.
void DriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  // Lower levels are more severe in libmongoc, so this drops what lies above warning. The rest
  // goes to standard error, leaving standard output to the JSON line.
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  std::fprintf(stderr, "%s: %s: %s\n", kProgram, domain, message);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options(kProgram, kUsage,
                         {{"--mongo-uri", ""},
                          {"--threads", "16"},
                          {"--pool-size", "100"},
                          {"--documents", "1000"},
                          {"--query", "unique"},
                          {"--via", "driver"},
                          {"--duration", "5"},
                          {"--count", ""}});
  options.Parse(argc, argv);
  if (options.Text("--mongo-uri").empty()) options.Usage("--mongo-uri is required");
  const auto threads = static_cast<int>(options.Integer("--threads", 1, 256));
  const auto pool_size = static_cast<std::int32_t>(options.Integer("--pool-size", 1, 1000));
  const auto documents = options.Integer("--documents", 1, 1'000'000);
  const bench::Bound bound = bench::BoundOf(options);
  const std::string query = options.Text("--query");
  if (query != "unique" && query != "account") options.Usage("--query must be unique or account");
  const std::string via = options.Text("--via");
  if (via != "driver" && via != "service") options.Usage("--via must be driver or service");
  const bool through_service = via == "service";
  // Only a --query that was actually given can conflict. Left at its default of unique, it gives
  // way to account on the next line.
  if (through_service && options.Given("--query") && query != "account") {
    options.Usage("--via service reads as the service does: --query account");
  }
  const bool account_query = through_service || query == "account";

  // Has to come before any other libmongoc call; mongoc_cleanup at the end is its counterpart.
  mongoc_init();
  mongoc_log_set_handler(DriverLog, nullptr);
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(options.Text("--mongo-uri").c_str(), &error);
  if (uri == nullptr) bench::Die(kProgram, std::string("bad --mongo-uri: ") + error.message);
  std::string first_host;
  std::uint16_t first_port = 0;
  // Checks each host in the list, since a URI may name several and the run writes to and drops a
  // database there. The first is remembered because the service's configuration takes a single
  // host and port.
  for (const mongoc_host_list_t* host = mongoc_uri_get_hosts(uri); host != nullptr;
       host = host->next) {
    if (first_host.empty()) {
      first_host = host->host;
      first_port = host->port;
    }
    if (!bench::IsLoopback(host->host)) {
      bench::Die(kProgram,
                 std::string("--mongo-uri must name loopback hosts only, not ") + host->host);
    }
  }
  // Set after parsing, so these two replace whatever the URI says about them.
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                 kServerSelectionTimeoutMs);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, pool_size);
  Pool pool;
  pool.pool = mongoc_client_pool_new_with_error(uri, &error);
  // The pool keeps its own copy of the URI.
  mongoc_uri_destroy(uri);
  if (pool.pool == nullptr)
    bench::Die(kProgram, std::string("cannot make a pool: ") + error.message);
  // Allowed only before the first client is taken from the pool.
  mongoc_client_pool_set_error_api(pool.pool, MONGOC_ERROR_API_VERSION_2);

  std::random_device entropy;
  // The process id and a random number from 0 to 999999 keep runs side by side apart, which
  // matters because each drops its database at the end.
  const std::string db =
      "bench_findone_" + std::to_string(::getpid()) + "_" + std::to_string(entropy() % 1'000'000);
  std::string error_text;
  // For failures once seeding may have begun: removes the database, then ends with the first
  // error. A failed drop is ignored so that it does not hide that error.
  const auto drop_and_die = [&](const std::string& message) {
    std::string ignored;
    DropDatabase(pool.pool, db, ignored);
    bench::Die(kProgram, message);
  };
  if (!Seed(pool.pool, db, documents, account_query, error_text)) {
    drop_and_die("cannot seed " + db + ": " + error_text);
  }

  // The service's reader: its own pool, from the same server address, on the seeded database.
  std::optional<customer::storage::Database> service_db;
  std::unique_ptr<customer::storage::MongoAccountRepository> accounts;
  // Connecting happens before the clock starts, so it is not in the figures.
  if (through_service) {
    customer::storage::Configuration config;
    config.Host = first_host;
    config.Port = std::to_string(first_port);
    config.DatabaseName = db;
    auto connected = customer::storage::Connect(customer::core::Context::Background(),
                                                {config, std::chrono::seconds(10)});
    if (!connected) drop_and_die("cannot connect: " + connected.error().Text());
    service_db = *connected;
    customer::core::Logger::Options log_options;
    // Keeps lower-level log lines out of the measured reads.
    log_options.min_level = customer::core::Level::kError;
    accounts = std::make_unique<customer::storage::MongoAccountRepository>(
        customer::storage::AccountRepositoryDeps{
            std::make_shared<customer::core::Logger>(std::move(log_options)),
            service_db->GetCollection(customer::storage::kAccountsCollection)});
  }
  // Gives both routes one signature, so the threads run the same loop for either. It is called
  // from many threads at once and changes nothing but the caller's why.
  const auto read = [&](const std::string& user, std::string& why) {
    if (!through_service) return FindOne(pool.pool, db, user, account_query, why);
    // A request's context: the handler's time bounds the read, as in the service.
    const auto ctx = customer::core::Context::WithTimeout(customer::core::Context::Background(),
                                                          std::chrono::milliseconds(kMaxTimeMs));
    auto account = accounts->FindByUserID(ctx, user);
    // Also checks that the decoded record is the one asked for, so a wrong match counts as a
    // failure.
    if (account && account->UserID == user) return true;
    why = account ? "another account came back" : account.error().Text();
    return false;
  };

  // Every thread warms its client up (connection, handshake) before the clock starts.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  // Counts reads handed out, not reads finished.
  std::atomic<std::int64_t> done{0};
  std::atomic<bool> failed{false};
  // One slot per thread, sized before any thread starts, so the threads write without a lock and
  // their references stay valid.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
  std::vector<std::string> errors(static_cast<std::size_t>(threads));
  // Not atomic: main writes it before setting go, and the threads read it only after seeing go,
  // which orders the two.
  bench::Clock::time_point start;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto& mine = latencies[static_cast<std::size_t>(t)];
      auto& my_error = errors[static_cast<std::size_t>(t)];
      // Fixed seeds, different for each thread (1, 7920, 15839 and so on), make a thread pick the
      // same keys in each run with the same number of documents.
      std::mt19937_64 random(static_cast<std::uint64_t>(t) * 7919 + 1);
      std::uniform_int_distribution<std::int64_t> pick(0, documents - 1);
      for (int i = 0; i < 20 && !failed; ++i) {
        if (!read(UserID(pick(random)), my_error)) failed = true;
      }
      // Reached after a failed warm-up too. Without that, main would wait for this thread forever.
      ++ready;
      while (!go.load()) std::this_thread::yield();
      // Room for 65536 samples, so the vector does not regrow during shorter runs.
      mine.reserve(1 << 16);
      while (!failed.load()) {
        // Taking a number before the read lets all threads share one --count. A thread that stops
        // has taken one as well, so done ends above the reads made, and the results count
        // latencies instead.
        const auto taken = done.fetch_add(1);
        if (bound.Over(start, taken)) break;
        const auto began = bench::Clock::now();
        if (!read(UserID(pick(random)), my_error)) {
          // The other threads see this before their next read and stop as well.
          failed = true;
          break;
        }
        mine.push_back(bench::MicrosSince(began));
      }
    });
  }
  while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Read once all threads are warm, so connecting and the 20 warm-up reads are left out of the CPU
  // figure.
  const auto cpu_before = bench::ProcessCPUMicros();
  start = bench::Clock::now();
  go = true;
  for (auto& worker : workers) worker.join();
  // Measured after the last join, so reads still under way when the bound was reached are in both
  // the time and the count.
  const double seconds = bench::MicrosSince(start) / 1e6;
  const auto cpu = bench::ProcessCPUMicros() - cpu_before;

  std::string drop_error;
  // Dropped before looking at failed, so the database goes either way. A read's error is reported
  // ahead of a failed drop.
  const bool dropped = DropDatabase(pool.pool, db, drop_error);
  if (failed) {
    for (const auto& text : errors) {
      // Threads that stopped because of another's failure have no text, so the first non-empty one
      // is used.
      if (!text.empty()) bench::Die(kProgram, "a read failed: " + text);
    }
    bench::Die(kProgram, "a read failed");
  }
  if (!dropped) bench::Die(kProgram, "cannot drop " + db + ": " + drop_error);

  std::vector<double> all;
  for (auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  const double ops = static_cast<double>(all.size());
  // 50000 reads in 5 s with 2500000 microseconds of CPU give 10000.0 operations per second and
  // 50.00 per read; with no reads the CPU figure is 0. "query" names the one that ran, so --via
  // service shows account even when --query was left out.
  std::printf(
      "{\"name\":\"mongo-findone\",\"via\":\"%s\",\"query\":\"%s\",\"threads\":%d,\"pool_size\":%d,"
      "\"documents\":%"
      "lld,"
      "\"ops\":%zu,\"seconds\":%.3f,\"ops_per_second\":%.1f,\"cpu_microseconds_per_op\":%.2f,"
      "\"p50_us\":%.1f,\"p99_us\":%.1f}\n",
      via.c_str(), account_query ? "account" : "unique", threads, pool_size,
      static_cast<long long>(documents), all.size(), seconds, ops / seconds,
      ops > 0 ? static_cast<double>(cpu) / ops : 0.0, bench::Percentile(all, 0.5),
      bench::Percentile(all, 0.99));
  // The repository works on the service's database, so it goes before the disconnect.
  accounts.reset();
  if (service_db) (void)service_db->Disconnect(customer::core::Context::Background());
  mongoc_client_pool_destroy(pool.pool);
  // Stops ~Pool from destroying the pool a second time. Leaving the work to ~Pool would not do, as
  // it runs when main returns, after mongoc_cleanup, which must be the last libmongoc call.
  pool.pool = nullptr;
  mongoc_cleanup();
  return 0;
}
