// Fills the collections of a benchmark database fast: live accounts and history records in the
// stored form the service writes (its own codecs), inserted in unordered batches.
//
//   bench-seed --mongo HOST:PORT --db NAME --prefix HEX8 (--accounts N | --histories N)
//              [--from I] [--users K] [--money N] [--batch N]
//
// User ids are 24 hex digits: the 8 of --prefix, then the index in 16. --accounts makes the
// accounts of indexes [from, from + N) with --money kopecks in a RUB wallet; --histories makes
// N records numbered from --from, record i belonging to user (i mod K). Prints one JSON object:
// what was inserted and how long it took.
#include <bson/bson.h>
#include <fmt/format.h>
#include <mongoc/mongoc.h>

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
#include "storage/codecs.h"
#include "storage/mongo.h"

// bson_t carries an alignment attribute that templates drop; the pointers stay correct.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace {

namespace fields = customer::models::fields;

constexpr const char* kUsage =
    "usage: bench-seed --mongo HOST:PORT --db NAME --prefix HEX8 (--accounts N | --histories N)\n"
    "                  [--from I] [--users K] [--money N] [--batch N]\n"
    "  --accounts   live accounts of users <prefix><index>, index from --from (default 0)\n"
    "  --histories  history records spread over --users K users of the prefix (default 1000)\n"
    "  --money      kopecks in each new wallet (default 10^15)\n"
    "  --batch      documents per insert (default 1000)\n";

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

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{
      {"--mongo", ""},     {"--db", ""},    {"--prefix", ""},    {"--accounts", ""},
      {"--histories", ""}, {"--from", "0"}, {"--users", "1000"}, {"--money", "1000000000000000"},
      {"--batch", "1000"}};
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
  const std::string prefix = args["--prefix"];
  if (prefix.size() != 8 || prefix.find_first_not_of("0123456789abcdef") != std::string::npos) {
    Usage("--prefix must be 8 lower-case hex digits");
  }
  const bool accounts = !args["--accounts"].empty();
  if (accounts == !args["--histories"].empty()) Usage("give one of --accounts and --histories");
  const auto count = Integer(args, accounts ? "--accounts" : "--histories", 0, 100'000'000);
  const auto from = Integer(args, "--from", 0, 1'000'000'000'000);
  const auto users = Integer(args, "--users", 1, 100'000'000);
  const auto money = Integer(args, "--money", 0, 1'000'000'000'000'000'000);
  const auto batch = Integer(args, "--batch", 1, 100'000);

  mongoc_init();
  bson_error_t error;
  const std::string uri_text = "mongodb://" + args["--mongo"] + "/?appname=bench-seed";
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
  if (!uri) Usage(std::string("bad --mongo: ") + error.message);
  mongoc_client_t* client = mongoc_client_new_from_uri(uri);
  const std::string collection_name(accounts ? customer::storage::kAccountsCollection
                                             : customer::storage::kHistoriesCollection);
  mongoc_collection_t* collection =
      mongoc_client_get_collection(client, args["--db"].c_str(), collection_name.c_str());

  const auto now = customer::models::Now();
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
    } else {
      customer::models::History record;
      record.UserID = UserID(prefix, i % users);
      record.Key = i % 2 == 0 ? "payCart" : "replenishWallet";
      record.Comment = "seeded";
      record.RawDetails = customer::models::AnyValue(std::string("100RUB"));
      // Distinct times, so that newest-first orders have something to order.
      record.CreatedAt = now - std::chrono::milliseconds(i);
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
      "{{\"collection\":\"{}\",\"inserted\":{},\"seconds\":{:.3f},\"per_second\":{:.0f}}}\n",
      collection_name, inserted, seconds,
      seconds > 0 ? static_cast<double>(inserted) / seconds : 0.0);

  mongoc_collection_destroy(collection);
  mongoc_client_destroy(client);
  mongoc_uri_destroy(uri);
  mongoc_cleanup();
  return 0;
}
