// What the books audit costs per account: fills a database of its own with accounts whose
// books are whole (one top-up and two purchases each, in the stored form the service writes),
// walks them with the audit, and prints one JSON object per pass: time and database reads per
// account. The database is dropped at the end.
//
//   bench-books --mongo HOST:PORT [--accounts N] [--batch B] [--passes P]
#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <string>

#include "../common/helpers.h"
#include "core/logger.h"
#include "domain/books/books_audit.h"
#include "storage/books_reader.h"
#include "storage/document.h"
#include "storage/mongo.h"

namespace {

using namespace customer;

constexpr const char* kUsage =
    "usage: bench-books --mongo HOST:PORT [--accounts N] [--batch B] [--passes P]\n";

// Being [[noreturn]], it lets main test a value, call this on failure and dereference the value on
// the next line with no else branch.
[[noreturn]] void Usage(const std::string& message) {
  std::cerr << "bench-books: " << message << "\n" << kUsage;
  std::exit(2);
}

// Gives a date in MongoDB's extended JSON, so that it is stored as a date and not as a number or
// string. The doubled braces are fmt's escapes: 1700000000000 becomes
// {"$date":{"$numberLong":"1700000000000"}}.
std::string Date(std::int64_t unix_ms) {
  return fmt::format(R"({{"$date":{{"$numberLong":"{}"}}}})", unix_ms);
}

// Stores one document or ends the program, so the passes never run over a partly filled database.
// JSON that does not parse exits with 2, a refused insert with 1.
void Insert(const core::Context& ctx, const storage::Collection& collection,
            const std::string& json) {
  auto doc = storage::Document::FromJSON(json);
  if (!doc) Usage("bad seed file: " + doc.error().Text());
  if (auto inserted = collection.InsertOne(ctx, *doc); !inserted) {
    std::cerr << "bench-books: insert failed: " << inserted.error().Text() << "\n";
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults go in first and the option pairs below overwrite them. --mongo has no default, which
  // is why its presence is tested separately.
  std::map<std::string, std::string> args{
      {"--accounts", "1000"}, {"--batch", "100"}, {"--passes", "3"}};
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (!args.contains("--mongo")) Usage("--mongo is required");
  // The bounds also protect later steps: at least one account keeps the seeding from leaving
  // nothing to divide by, and at most 1,000,000 keeps the index within the eight digits of the
  // user id.
  const auto accounts = bench_common::WholeNumber(args["--accounts"], 1, 1'000'000);
  const auto batch = bench_common::WholeNumber(args["--batch"], 1, 1000);
  const auto passes = bench_common::WholeNumber(args["--passes"], 1, 100);
  // The three results are dereferenced freely from here on, so this check has to stay ahead of
  // their first use.
  if (!accounts || !batch || !passes) Usage("a number is out of range");
  const auto address = bench_common::Split(args["--mongo"], ':');
  if (address.size() != 2) Usage("--mongo must be HOST:PORT");

  const auto ctx = core::Context::Background();
  // The process id keeps runs going on at the same time on one machine in separate databases, so
  // none of them audits another's accounts.
  const auto name = fmt::format("bench_books_{}", ::getpid());
  auto db = storage::Connect(ctx, {.Configuration = {.Host = address[0],
                                                     .Port = address[1],
                                                     .User = {},
                                                     .Password = {},
                                                     .Auth = {},
                                                     .DatabaseName = name}});
  if (!db) Usage(db.error().Text());
  const auto account_docs = db->GetCollection(storage::kAccountsCollection);
  const auto history_docs = db->GetCollection(storage::kHistoriesCollection);

  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // One day (86,400,000 ms) before now, so each entry dated a few seconds after the opening still
  // lies in the past.
  const std::int64_t opened = now - 86'400'000;
  for (std::int64_t i = 0; i < *accounts; ++i) {
    // Padded with zeros to equal width, so the ids sort as text in the order of their numbers: 42
    // gives "bench-user-00000042".
    const std::string user = fmt::format("bench-user-{:08}", i);
    // The wallet must agree with the entries inserted below: 10000 topped up less two purchases of
    // 1500 leaves cash 7000 and spent 3000. Change a price or the number of purchases and these
    // figures must follow, or the accounts are no longer whole.
    Insert(ctx, account_docs,
           fmt::format(R"({{"userId":"{}","cart":[],"isDeleted":false,"status":"no",)"
                       R"("name":{{"middlename":"","firstname":"","orgname":"","secondname":""}},)"
                       R"("wallet":{{"cash":7000,"currency":"RUB","spent":3000,)"
                       R"("purchasesAmount":10000,"money":7000,"lastPaymentId":"p{}"}},)"
                       R"("createdAt":{},"updatedAt":{}}})",
                       user, i, Date(opened), Date(now)));
    // The top-up is dated one second after the opening and before both purchases, so in order of
    // time the balance never falls below zero: 10000, 8500, 7000. Its rawDetails is a plain
    // string, while a purchase holds an object.
    Insert(
        ctx, history_docs,
        fmt::format(R"({{"userId":"{}","comment":"top-up","key":"replenishWallet",)"
                    R"("rawDetails":"10000RUB","isDeleted":false,"createdAt":{},"updatedAt":{}}})",
                    user, Date(opened + 1000), Date(opened + 1000)));
    // Tariffs "t0" and "t1" at 1500 each. Adding p to the time puts them one millisecond apart, at
    // 2000 and 2001 ms after the opening, so no two entries of an account share a date.
    for (int p = 0; p < 2; ++p) {
      Insert(ctx, history_docs,
             fmt::format(R"({{"userId":"{}","comment":"paid","key":"payCart","rawDetails":)"
                         R"({{"tariffs":[{{"id":"t{}","name":"Tariff","price":1500,)"
                         R"("iscustom":false,"privileges":[],"deleted":false,)"
                         R"("createdat":{},"updatedat":{},"deletedat":null}}],"price":1500}},)"
                         R"("isDeleted":false,"createdAt":{},"updatedAt":{}}})",
                         user, p, Date(opened), Date(opened), Date(opened + 2000 + p),
                         Date(opened + 2000 + p)));
    }
  }

  // The kWarn threshold keeps less severe log lines out of the timed passes.
  const auto logger =
      std::make_shared<core::Logger>(core::Logger::Options{.min_level = core::Level::kWarn,
                                                           .sink = {},
                                                           .clock = {},
                                                           .sample_first = 100,
                                                           .sample_thereafter = 100});
  // Reads the same two collections that were just filled. The batch size comes from the command
  // line, and both durations are zero so that no configured wait is added to the measured time.
  domain::books::BooksAudit audit(
      logger,
      storage::NewBooksReader(
          {.Logger = logger, .Accounts = account_docs, .Histories = history_docs}),
      {.Interval = std::chrono::milliseconds(0),
       .Batch = *batch,
       .Pause = std::chrono::milliseconds(0)});
  // Nothing here writes after the seeding, so each pass walks the same documents and the printed
  // lines can be compared with one another.
  for (std::int64_t pass = 0; pass < *passes; ++pass) {
    // The steady clock, unlike the system clock used for the dates above, is not moved by a time
    // adjustment during a pass.
    const auto started = std::chrono::steady_clock::now();
    if (!audit.RunPass(ctx)) Usage("the pass did not end");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Taken after the clock is read, so fetching the report is not timed. It is dereferenced
    // without a test, which relies on the RunPass above having succeeded.
    const auto report = audit.LastPass();
    // A double so that the per-account figures keep their fractions: 30 reads over 1000 accounts
    // print as 0.03, where whole-number division would give 0. In the same way 0.5 seconds over
    // 1000 accounts give 0.5 ms each.
    const double checked = static_cast<double>(report->Checked);
    std::cout << boost::json::serialize(boost::json::object{
                     {"pass", pass + 1},
                     {"accounts", report->Checked},
                     {"accountsOff", report->Off},
                     {"batch", *batch},
                     {"seconds", seconds},
                     {"msPerAccount", seconds * 1000.0 / checked},
                     {"reads", report->Reads},
                     {"readsPerAccount", static_cast<double>(report->Reads) / checked}})
              << "\n";
  }
  (void)db->Drop(ctx);
  return 0;
}
