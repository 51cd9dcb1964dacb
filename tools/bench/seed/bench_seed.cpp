// Fills the collections of a benchmark database fast: live accounts and history records in the
// stored form the service writes (its own codecs), inserted in unordered batches.
//
//   bench-seed --mongo HOST:PORT --db NAME --prefix HEX8 (--accounts N | --histories N)
//              [--from I] [--users K] [--money N] [--batch N] [--due N] [--newest MS]
//   bench-seed --mongo HOST:PORT --db NAME --due-scan N
//   bench-seed --mongo HOST:PORT --db NAME --explain USER_ID [--window-from S --window-to S]
//
// User ids are 24 hex digits: the 8 of --prefix, then the index in 16. --accounts makes the
// accounts of indexes [from, from + N) with --money kopecks in a RUB wallet; --histories makes
// N records numbered from --from, record i belonging to user (i mod K), created --newest minus
// i milliseconds; every other record is a purchase of one of ten tariffs. --due gives that many
// of the accounts, spread evenly, an outbox entry whose lease ran out an hour ago. Prints one
// JSON object: what was inserted and how long it took.
//
// --due-scan reads the due outbox entries through the service's own account store N times
// (the relay's batch) and prints their latency; --explain asks the server how it would run
// each per-user read (and the due scan, and the lifetime report of the given window) and
// prints its answers.
#include <bson/bson.h>
#include <fmt/format.h>
#include <mongoc/mongoc.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../common/helpers.h"
#include "models/account.h"
#include "models/fields.h"
#include "models/history.h"
#include "storage/account_repository.h"
#include "storage/codecs.h"
#include "storage/detail/outbox_codec.h"
#include "storage/mongo.h"

// bson_t carries an alignment attribute that templates drop; the pointers stay correct.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace {

namespace fields = customer::models::fields;

constexpr const char* kUsage =
    "usage: bench-seed --mongo HOST:PORT --db NAME --prefix HEX8 (--accounts N | --histories N)\n"
    "                  [--from I] [--users K] [--money N] [--batch N] [--due N] [--newest MS]\n"
    "       bench-seed --mongo HOST:PORT --db NAME --due-scan N\n"
    "       bench-seed --mongo HOST:PORT --db NAME --explain USER_ID [--window-from S]\n"
    "                  [--window-to S]\n"
    "  --accounts   live accounts of users <prefix><index>, index from --from (default 0)\n"
    "  --histories  history records spread over --users K users of the prefix (default 1000)\n"
    "  --money      kopecks in each new wallet (default 10^15)\n"
    "  --batch      documents per insert (default 1000)\n"
    "  --due        accounts (evenly spread) given one outbox entry due an hour ago\n"
    "  --newest     Unix milliseconds of the newest record (default now)\n"
    "  --due-scan   reads of the due outbox entries, as the relay reads them, timed\n"
    "  --explain    the server's plans of the reads of that user, the due scan and the\n"
    "               lifetime report of [--window-from, --window-to] (Unix seconds)\n";

[[noreturn]] void Usage(const std::string& message) {
  std::cerr << "bench-seed: " << message << "\n" << kUsage;
  std::exit(2);
}

std::int64_t Integer(const std::map<std::string, std::string>& args, const std::string& name,
                     std::int64_t low, std::int64_t high) {
  const auto value = bench_common::WholeNumber(args.at(name), low, high);
  if (!value) {
    Usage(fmt::format("{} must be a whole number from {} to {}", name, low, high));
  }
  return *value;
}

struct BsonDeleter {
  void operator()(bson_t* doc) const noexcept { bson_destroy(doc); }
};
using BsonPtr = std::unique_ptr<bson_t, BsonDeleter>;

// The codecs' document, as the driver's: the canonical JSON keeps every BSON type.
BsonPtr ToBson(const customer::storage::Document& doc) {
  const std::string json = doc.ToCanonicalJSON();
  bson_error_t error;
  BsonPtr out(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &error));
  if (!out) {
    std::cerr << "bench-seed: " << error.message << "\n";
    std::exit(1);
  }
  return out;
}

std::string UserID(const std::string& prefix, std::int64_t index) {
  return fmt::format("{}{:016x}", prefix, index);
}

std::string JsonOf(const bson_t* doc) {
  char* text = bson_as_relaxed_extended_json(doc, nullptr);
  std::string out = text != nullptr ? text : "null";
  bson_free(text);
  return out;
}

BsonPtr BsonOfJson(const boost::json::value& value) {
  const std::string json = boost::json::serialize(value);
  bson_error_t error;
  BsonPtr out(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &error));
  if (!out) {
    std::cerr << "bench-seed: " << error.message << "\n";
    std::exit(1);
  }
  return out;
}

boost::json::object Date(std::int64_t millis) {
  return {{"$date", {{"$numberLong", std::to_string(millis)}}}};
}

// The tariffs the seeded purchases name, so that the recent tariffs have something to list.
std::string TariffID(std::int64_t index) {
  return fmt::format("6560f1a2b3c4d5e6f7a8{:04x}", index % 10);
}

// The reads whose plans are asked for, each as the service sends it: the filters in the same
// key order, the same sorts and limits, the count as the driver's count of documents (an
// aggregation), the recent tariffs and the lifetime report as their pipelines.
std::vector<std::pair<std::string, boost::json::object>> ExplainedReads(const std::string& user,
                                                                        std::int64_t from_s,
                                                                        std::int64_t to_s) {
  namespace json = boost::json;
  using H = fields::History;
  using A = fields::Account;
  using ltv = fields::LifetimeValue;
  const std::string histories(customer::storage::kHistoriesCollection);
  const std::string accounts(customer::storage::kAccountsCollection);
  const std::string purchase(customer::models::kHistoryKeyPayCart);
  const auto ref = [](std::string_view key) { return "$" + std::string(key); };
  const json::object live_records{{H::IsDeleted, false}, {H::UserID, user}};
  const std::string tariffs = fmt::format("{}.{}", H::RawDetails, fields::PaidCart::Tariffs);

  json::object window;
  if (from_s != 0) window["$gte"] = Date(from_s * 1000);
  if (to_s != 0) window["$lte"] = Date(to_s * 1000);
  json::object purchases{{H::Type, purchase}, {H::IsDeleted, false}};
  if (!window.empty()) purchases[H::CreatedAt] = window;
  const json::array lifetime_ms{json::object{{"$toDate", ref(ltv::LastPayment)}},
                                json::object{{"$toDate", ref(ltv::FirstPayment)}}};

  std::vector<std::pair<std::string, json::object>> reads;
  reads.emplace_back("history_page", json::object{{"find", histories},
                                                  {"filter", live_records},
                                                  {"sort", {{H::CreatedAt, -1}, {H::ID, -1}}},
                                                  {"limit", 10}});
  reads.emplace_back(
      "history_count",
      json::object{
          {"aggregate", histories},
          {"pipeline", json::array{json::object{{"$match", live_records}},
                                   json::object{{"$group", {{"_id", 1}, {"n", {{"$sum", 1}}}}}}}},
          {"cursor", json::object{}}});
  reads.emplace_back(
      "recent_tariffs",
      json::object{
          {"aggregate", histories},
          {"pipeline",
           json::array{
               json::object{
                   {"$match", {{H::UserID, user}, {H::IsDeleted, false}, {H::Type, purchase}}}},
               json::object{{"$unwind", {{"path", ref(tariffs)}}}},
               json::object{{"$sort", {{H::CreatedAt, -1}}}},
               json::object{
                   {"$group",
                    {{"_id", fmt::format("{}.{}", ref(tariffs), fields::PaidTariff::ID)}}}},
               json::object{{"$limit", 100}}}},
          {"cursor", json::object{}}});
  reads.emplace_back(
      "lifetime_value",
      json::object{
          {"aggregate", histories},
          {"pipeline",
           json::array{
               json::object{{"$match", purchases}},
               json::object{{"$group",
                             {{"_id", ref(H::UserID)},
                              {ltv::FirstPayment, {{"$min", ref(H::CreatedAt)}}},
                              {ltv::LastPayment, {{"$max", ref(H::CreatedAt)}}}}}},
               json::object{{"$project",
                             {{ltv::LifeTimeInDays,
                               {{"$divide", json::array{json::object{{"$subtract", lifetime_ms}},
                                                        86400000}}}}}}},
               json::object{
                   {"$group",
                    {{"_id", nullptr}, {ltv::AverageLTV, {{"$avg", ref(ltv::LifeTimeInDays)}}}}}}}},
          {"cursor", json::object{}}});
  reads.emplace_back("account", json::object{{"find", accounts},
                                             {"filter", {{A::UserID, user}, {A::IsDeleted, false}}},
                                             {"sort", {{A::CreatedAt, 1}, {A::ID, 1}}},
                                             {"limit", 1}});
  const auto now_ms = customer::models::ToUnixMillis(customer::models::Now());
  reads.emplace_back(
      "due_outbox",
      json::object{
          {"find", accounts},
          {"filter", {{customer::storage::detail::kOutboxLeaseUntilPath, {{"$lt", Date(now_ms)}}}}},
          {"sort", {{customer::storage::detail::kOutboxLeaseUntilPath, 1}}},
          {"limit", 400}});
  return reads;
}

int Explain(mongoc_client_t* client, const std::string& db, const std::string& user,
            std::int64_t from_s, std::int64_t to_s) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, read] : ExplainedReads(user, from_s, to_s)) {
    const BsonPtr command =
        BsonOfJson(boost::json::object{{"explain", read}, {"verbosity", "queryPlanner"}});
    bson_t reply;
    bson_error_t error;
    const bool ok =
        mongoc_client_command_simple(client, db.c_str(), command.get(), nullptr, &reply, &error);
    out += fmt::format("{}\"{}\":{{\"command\":{},", first ? "" : ",", name,
                       boost::json::serialize(read));
    out += ok ? fmt::format("\"explain\":{}}}", JsonOf(&reply))
              : fmt::format("\"error\":{}}}",
                            boost::json::serialize(boost::json::value(error.message)));
    bson_destroy(&reply);
    first = false;
  }
  std::cout << out << "}\n";
  return 0;
}

// The relay's read of due entries, through the service's own store, one after another.
int DueScan(const std::string& mongo, const std::string& db, std::int64_t calls) {
  namespace storage = customer::storage;
  namespace core = customer::core;
  storage::ConnectDeps deps;
  const auto colon = mongo.rfind(':');
  deps.Configuration.Host = mongo.substr(0, colon);
  deps.Configuration.Port = colon == std::string::npos ? "27017" : mongo.substr(colon + 1);
  deps.Configuration.DatabaseName = db;
  deps.Configuration.SocketTimeoutMS = 300000;
  auto database = storage::Connect(core::Context::Background(), deps);
  if (!database) {
    std::cerr << "bench-seed: " << database.error().Text() << "\n";
    return 1;
  }
  auto logger =
      std::make_shared<core::Logger>(core::Logger::Options{.min_level = core::Level::kWarn});
  storage::MongoAccountRepository accounts(
      {logger, database->GetCollection(storage::kAccountsCollection)});
  constexpr std::int64_t kBatch = 100;  // the relay's default batch
  std::vector<double> micros;
  std::size_t entries = 0;
  for (std::int64_t i = 0; i <= calls; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto due =
        accounts.DueOutboxEntries(core::Context::Background(), customer::models::Now(), kBatch);
    const double took =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
            .count();
    if (!due) {
      std::cerr << "bench-seed: due scan failed: " << due.error().Text() << "\n";
      return 1;
    }
    entries = due->size();
    if (i > 0) micros.push_back(took);  // the first warms the connection up
  }
  std::cout << fmt::format(
      "{{\"due_scan\":{{\"calls\":{},\"batch\":{},\"entries\":{},\"p50_us\":{:.0f},"
      "\"p99_us\":{:.0f}}}}}\n",
      micros.size(), kBatch, entries, bench_common::Percentile(micros, 0.5),
      bench_common::Percentile(micros, 0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--mongo", ""},     {"--db", ""},
                                          {"--prefix", ""},    {"--accounts", ""},
                                          {"--histories", ""}, {"--from", "0"},
                                          {"--users", "1000"}, {"--money", "1000000000000000"},
                                          {"--batch", "1000"}, {"--due", "0"},
                                          {"--newest", ""},    {"--due-scan", ""},
                                          {"--explain", ""},   {"--window-from", "0"},
                                          {"--window-to", "0"}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (!args.contains(arg)) Usage("unknown option " + arg);
    if (i + 1 >= argc) Usage(arg + " needs a value");
    args[arg] = argv[++i];
  }
  if (args["--mongo"].empty() || args["--db"].empty()) Usage("--mongo and --db are required");
  if (!args["--due-scan"].empty()) {
    return DueScan(args["--mongo"], args["--db"], Integer(args, "--due-scan", 1, 1'000'000));
  }
  const bool explain = !args["--explain"].empty();
  const std::string prefix = explain ? std::string("00000000") : args["--prefix"];
  if (prefix.size() != 8 || prefix.find_first_not_of("0123456789abcdef") != std::string::npos) {
    Usage("--prefix must be 8 lower-case hex digits");
  }
  const bool accounts = !args["--accounts"].empty();
  if (!explain && accounts == !args["--histories"].empty()) {
    Usage("give one of --accounts and --histories");
  }
  const auto count =
      explain ? 0 : Integer(args, accounts ? "--accounts" : "--histories", 0, 100'000'000);
  const auto from = Integer(args, "--from", 0, 1'000'000'000'000);
  const auto users = Integer(args, "--users", 1, 100'000'000);
  const auto money = Integer(args, "--money", 0, 1'000'000'000'000'000'000);
  const auto batch = Integer(args, "--batch", 1, 100'000);
  const auto due = Integer(args, "--due", 0, 100'000'000);
  if (due > count) Usage("--due must not exceed the accounts made");
  const auto window_from = Integer(args, "--window-from", 0, 100'000'000'000);
  const auto window_to = Integer(args, "--window-to", 0, 100'000'000'000);

  mongoc_init();
  bson_error_t error;
  const std::string uri_text = "mongodb://" + args["--mongo"] + "/?appname=bench-seed";
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
  if (!uri) Usage(std::string("bad --mongo: ") + error.message);
  mongoc_client_t* client = mongoc_client_new_from_uri(uri);
  if (explain) {
    const int code = Explain(client, args["--db"], args["--explain"], window_from, window_to);
    mongoc_client_destroy(client);
    mongoc_uri_destroy(uri);
    mongoc_cleanup();
    return code;
  }
  const std::string collection_name(accounts ? customer::storage::kAccountsCollection
                                             : customer::storage::kHistoriesCollection);
  mongoc_collection_t* collection =
      mongoc_client_get_collection(client, args["--db"].c_str(), collection_name.c_str());

  const auto now = customer::models::Now();
  auto newest = now;
  if (!args["--newest"].empty()) {
    const auto at =
        customer::models::FromUnixMillis(Integer(args, "--newest", 0, 100'000'000'000'000));
    if (!at) Usage("--newest is out of range");
    newest = *at;
  }
  // Every due-th account among those made carries an entry, the first one included.
  const std::int64_t due_every = due > 0 ? std::max<std::int64_t>(1, count / due) : 0;
  std::int64_t due_made = 0;
  const auto started = std::chrono::steady_clock::now();
  std::vector<BsonPtr> docs;
  std::vector<const bson_t*> views;
  BsonPtr options(BCON_NEW("ordered", BCON_BOOL(false)));
  std::int64_t inserted = 0;
  for (std::int64_t i = from; i < from + count; ++i) {
    if (accounts) {
      customer::models::Account account;
      account.UserID = UserID(prefix, i);
      customer::models::Sanitize(account, now);
      account.Wallet.Currency = "RUB";
      account.Wallet.Money = money;
      account.Wallet.Cash = money;  // a RUB wallet: cash and money are the same kopecks
      auto doc = customer::storage::Encode(account);
      doc.Append(fields::Account::LiveUserID, account.UserID);
      docs.push_back(ToBson(doc));
      if (due_every > 0 && (i - from) % due_every == 0 && due_made < due) {
        // As an act's write leaves it: the entry in the outbox and its lease beside it, run
        // out, so the relay takes it as due.
        customer::storage::OutboxEntry entry;
        entry.ID = customer::storage::NewObjectID();
        entry.CreatedAt = now - std::chrono::hours(2);
        entry.LeaseUntil = now - std::chrono::hours(1);
        entry.TraceID = "seeded";
        const auto encoded = customer::storage::detail::EncodeOutboxEntry(entry);
        bson_t* stored = docs.back().get();
        bson_t outbox;
        bson_append_array_begin(stored, customer::storage::detail::kOutbox, -1, &outbox);
        bson_append_document(&outbox, "0", -1, encoded.get());
        bson_append_array_end(stored, &outbox);
        bson_t leases;
        bson_append_document_begin(stored, customer::storage::detail::kOutboxLeases, -1, &leases);
        bson_append_date_time(&leases, entry.ID.c_str(), -1,
                              customer::models::ToUnixMillis(entry.LeaseUntil));
        bson_append_document_end(stored, &leases);
        ++due_made;
      }
    } else {
      customer::models::History record;
      record.UserID = UserID(prefix, i % users);
      record.Key = i % 2 == 0 ? "payCart" : "replenishWallet";
      record.Comment = "seeded";
      if (i % 2 == 0) {
        using customer::models::AnyArray;
        using customer::models::AnyDocument;
        using customer::models::AnyValue;
        record.RawDetails =
            AnyValue(AnyDocument{{fields::PaidCart::Tariffs,
                                  AnyValue(AnyArray{AnyValue(AnyDocument{
                                      {fields::PaidTariff::ID, AnyValue(TariffID(i / 2))},
                                      {fields::PaidTariff::Price, AnyValue(std::int64_t{100})}})})},
                                 {fields::PaidCart::Price, AnyValue(std::int64_t{100})}});
      } else {
        record.RawDetails = customer::models::AnyValue(std::string("100RUB"));
      }
      // Distinct times, so that newest-first orders have something to order.
      record.CreatedAt = newest - std::chrono::milliseconds(i);
      record.UpdatedAt = record.CreatedAt;
      docs.push_back(ToBson(customer::storage::Encode(record)));
    }
    if (static_cast<std::int64_t>(docs.size()) == batch || i + 1 == from + count) {
      views.clear();
      for (const auto& doc : docs) views.push_back(doc.get());
      bson_t reply;
      const bool ok = mongoc_collection_insert_many(collection, views.data(), views.size(),
                                                    options.get(), &reply, &error);
      bson_destroy(&reply);
      if (!ok) {
        std::cerr << "bench-seed: insert failed after " << inserted << ": " << error.message
                  << "\n";
        return 1;
      }
      inserted += static_cast<std::int64_t>(docs.size());
      docs.clear();
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << fmt::format(
      "{{\"collection\":\"{}\",\"inserted\":{},\"due\":{},\"seconds\":{:.3f},"
      "\"per_second\":{:.0f}}}\n",
      collection_name, inserted, due_made, seconds,
      seconds > 0 ? static_cast<double>(inserted) / seconds : 0.0);

  mongoc_collection_destroy(collection);
  mongoc_client_destroy(client);
  mongoc_uri_destroy(uri);
  mongoc_cleanup();
  return 0;
}
