// The soak's load: a mix of account and history reads, checkouts (the cart filled, then paid)
// and successful payment callbacks over gRPC, started on a fixed schedule so the rate does
// not follow the service's latency. With --rate 0 every worker sends as fast as it is
// answered, which measures the highest rate the mix gets. Prints one JSON object.
//
//   soak-load --service HOST:PORT --grpc HOST:PORT --tokens FILE --tariff ID --seconds N
//             --mongo HOST:PORT --db NAME [--rate OPS_PER_SECOND] [--workers N] [--run NAME]
//
//   --tokens   lines "<user id> <token>"; worker w acts as user w modulo their number, so no
//              two workers share a user when there are at least as many users as workers
//   --rate     operations started per second over all workers (0: no schedule); a checkout
//              is one operation of two requests
//   --run      prefix of the payment ids, so runs against one database never repeat an id
//   --mongo, --db  the service's database, where every user's wallet is filled before the
//              load so checkouts never run out of money
//   --check-books 1  after the load, once every user's outbox is empty, holds each wallet
//              against the records this run left: money = filled + top-ups - purchases; the
//              result goes under "books"
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../bench/common/helpers.h"
#include "../bench/common/seed_wallet.h"
#include "callback/service.grpc.pb.h"
#include "core/logger.h"
#include "models/timestamp.h"
#include "storage/account_repository.h"
#include "storage/history_repository.h"
#include "storage/mongo.h"

using bench_common::SeedWallet;

namespace {

using bench_common::Percentile;
using Clock = std::chrono::steady_clock;
namespace bhttp = boost::beast::http;

enum class Kind { kAccount, kHistory, kCheckout, kCallback };

// The order operations are started in, repeating: reads dominate, as they do for a customer
// browsing, with a checkout and a top-up among every few.
constexpr Kind kMix[] = {Kind::kAccount,  Kind::kHistory, Kind::kCheckout, Kind::kAccount,
                         Kind::kCallback, Kind::kAccount, Kind::kHistory,  Kind::kCheckout};

struct User {
  std::string id;
  std::string token;
};

// One keep-alive connection, opened again after any failure.
class Connection {
 public:
  Connection(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {}

  // The answer's status, or -1 when no answer came. A kept-alive connection that the service
  // closed while it sat unused (its idle time ran out: a worker whose turns were all gRPC
  // calls for a while) is opened again and the request sent once more, as any HTTP client
  // does when a reused connection ends before the first byte of the answer. A POST is never
  // sent twice (it always follows another request on a connection just used).
  int Request(bhttp::verb verb, const std::string& target, const std::string& token) {
    const bool reused = socket_.is_open();
    const int status = Send(verb, target, token);
    if (status == -1 && reused && nothing_received_ && verb != bhttp::verb::post) {
      return Send(verb, target, token);
    }
    return status;
  }

 private:
  int Send(bhttp::verb verb, const std::string& target, const std::string& token) {
    boost::system::error_code ec;
    nothing_received_ = true;
    if (!socket_.is_open()) {
      boost::asio::ip::tcp::resolver resolver(ioc_);
      boost::asio::connect(socket_, resolver.resolve(host_, port_), ec);
      if (ec) return Fail();
    }
    bhttp::request<bhttp::empty_body> request(verb, target, 11);
    request.set(bhttp::field::host, host_);
    request.set(bhttp::field::authorization, "Bearer " + token);
    request.keep_alive(true);
    bhttp::write(socket_, request, ec);
    if (ec) return Fail();
    bhttp::response<bhttp::string_body> response;
    bhttp::read(socket_, buffer_, response, ec);
    if (ec) {
      nothing_received_ = buffer_.size() == 0 && (ec == bhttp::error::end_of_stream ||
                                                  ec == boost::asio::error::connection_reset ||
                                                  ec == boost::asio::error::eof);
      return Fail();
    }
    if (!response.keep_alive()) Fail();
    return static_cast<int>(response.result_int());
  }

  int Fail() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    buffer_.clear();
    return -1;
  }

  std::string host_;
  std::string port_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_{ioc_};
  boost::beast::flat_buffer buffer_;
  bool nothing_received_ = true;
};

// What one worker saw; merged at the end.
struct Counts {
  // "<request> <status>" -> count; a missing answer counts as status -1, a gRPC call by its
  // code.
  std::map<std::string, std::uint64_t> answers;
  std::map<std::string, std::vector<double>> latency_ms;  // by request
  std::uint64_t operations = 0;
  std::uint64_t late = 0;  // started more than 100 ms after their time
  double worst_lateness_ms = 0;
  // Operations finished in each 10 s of the run, so a rate that falls as the run goes on
  // shows apart from one that was low from the start.
  std::vector<std::uint64_t> finished_by_10s;

  void Finished(Clock::duration since_start) {
    const auto bucket = static_cast<std::size_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(since_start).count() / 10));
    if (finished_by_10s.size() <= bucket) finished_by_10s.resize(bucket + 1, 0);
    ++finished_by_10s[bucket];
  }

  void Add(const std::string& request, const std::string& status, Clock::duration took) {
    ++answers[request + " " + status];
    latency_ms[request].push_back(std::chrono::duration<double, std::milli>(took).count());
  }
};

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == by) {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  return parts;
}

// Far more than any run spends: a checkout refused for funds would measure nothing.
constexpr std::int64_t kPlenty = 1'000'000'000'000'000;

std::shared_ptr<customer::core::Logger> QuietLogger() {
  customer::core::Logger::Options options;
  options.min_level = customer::core::Level::kFatal;
  return std::make_shared<customer::core::Logger>(std::move(options));
}

// Waits (at most `limit`) until none of the users has an unfinished money act; false when
// some are left.
bool OutboxesEmpty(customer::storage::MongoAccountRepository& accounts,
                   const std::vector<User>& users, std::chrono::seconds limit,
                   std::size_t* left = nullptr) {
  const auto until = Clock::now() + limit;
  while (true) {
    auto waiting =
        accounts.DueOutboxEntries(customer::core::Context::Background(),
                                  customer::models::Now() + std::chrono::hours(24), 100000);
    std::size_t mine = 0;
    if (waiting) {
      for (const auto& entry : *waiting) {
        mine += std::any_of(users.begin(), users.end(),
                            [&](const User& u) { return u.id == entry.UserID; });
      }
    }
    if (left) *left = mine;
    if (waiting && mine == 0) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Every wallet against the records stored since it was filled.
boost::json::object CheckBooks(const customer::storage::Database& db,
                               const std::vector<User>& users, customer::models::Timestamp filled) {
  const auto ctx = customer::core::Context::Background();
  const auto logger = QuietLogger();
  customer::storage::MongoAccountRepository accounts({logger, db.GetCollection("accounts")});
  customer::storage::MongoHistoryRepository histories({logger, db.GetCollection("histories")});
  std::size_t left = 0;
  const bool settled = OutboxesEmpty(accounts, users, std::chrono::seconds(120), &left);
  std::int64_t balanced = 0, credited_max = 0, guard_max = 0;
  boost::json::array unbalanced;
  for (const auto& user : users) {
    std::int64_t credited = 0, spent = 0, top_ups = 0;
    for (std::int64_t page = 1;; ++page) {
      auto found = histories.FindMany(
          ctx, customer::storage::GetHistories{
                   .Pagination = {.Page = page, .Limit = 1000}, .Type = {}, .UserID = user.id});
      if (!found) {
        unbalanced.push_back(boost::json::string(user.id + ": " + found.error().Text()));
        break;
      }
      for (const auto& record : *found) {
        if (record.CreatedAt < filled) continue;
        if (record.Key == "payCart") {
          const auto* price = record.RawDetails.Find("price");
          if (price && price->Get<std::int64_t>()) spent += *price->Get<std::int64_t>();
        } else if (record.Key == "replenishWallet") {
          // "<amount>RUB": every payment of the soak is in RUB.
          const auto* text = record.RawDetails.Get<std::string>();
          if (text && text->size() > 3) credited += std::stoll(text->substr(0, text->size() - 3));
          ++top_ups;
        }
      }
      if (found->size() < 1000) break;
    }
    auto account = accounts.FindByUserID(ctx, user.id);
    if (!account) {
      unbalanced.push_back(boost::json::string(user.id + ": " + account.error().Text()));
      continue;
    }
    credited_max = std::max(credited_max, top_ups);
    guard_max = std::max(guard_max, static_cast<std::int64_t>(account->CreditedPayments.size()));
    if (account->Wallet.Money == kPlenty + credited - spent) {
      ++balanced;
    } else if (unbalanced.size() < 10) {
      unbalanced.push_back(boost::json::string(fmt::format(
          "{}: money {}, filled {} + top-ups {} - purchases {} = {}", user.id,
          account->Wallet.Money, kPlenty, credited, spent, kPlenty + credited - spent)));
    }
  }
  return {{"accounts", users.size()},
          {"balanced", balanced},
          {"unbalanced", unbalanced},
          {"outboxes_settled", settled},
          {"outbox_entries_left", left},
          {"top_ups_max_per_account", credited_max},
          {"credited_payment_ids_max_per_account", guard_max}};
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--rate", "0"}, {"--workers", "32"}, {"--run", "soak"}};
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* required :
       {"--service", "--grpc", "--tokens", "--tariff", "--seconds", "--mongo", "--db"}) {
    if (!args.contains(required)) {
      std::cerr << "soak-load: " << required << " is required\n";
      return 2;
    }
  }
  const auto service = Split(args["--service"], ':');
  const double rate = std::stod(args["--rate"]);
  const int workers = std::max(1, std::stoi(args["--workers"]));
  const auto seconds = std::chrono::duration<double>(std::stod(args["--seconds"]));
  const std::string tariff = args["--tariff"];
  const std::string run = args["--run"];

  std::vector<User> users;
  {
    std::ifstream in(args["--tokens"]);
    User user;
    while (in >> user.id >> user.token) users.push_back(user);
  }
  if (users.empty() || service.size() != 2) {
    std::cerr << "soak-load: no users in " << args["--tokens"] << " or a bad --service\n";
    return 2;
  }

  const bool check_books = args.contains("--check-books") && args["--check-books"] == "1";
  customer::models::Timestamp filled{};
  std::optional<customer::storage::Database> books_db;
  {
    const auto logger = QuietLogger();
    const auto ctx = customer::core::Context::Background();
    const auto mongo = Split(args["--mongo"], ':');
    customer::storage::Configuration config;
    config.Host = mongo.at(0);
    config.Port = mongo.at(1);
    config.DatabaseName = args["--db"];
    auto db = customer::storage::Connect(ctx, {config, std::chrono::seconds(10)});
    if (!db) {
      std::cerr << "soak-load: " << db.error().Text() << "\n";
      return 1;
    }

    // An act of an earlier load still unfinished would land its record after the fill.
    customer::storage::MongoAccountRepository accounts({logger, db->GetCollection("accounts")});
    if (!OutboxesEmpty(accounts, users, std::chrono::seconds(120))) {
      std::cerr << "soak-load: money acts of an earlier load are still unfinished\n";
      return 1;
    }
    // Records keep milliseconds: the fill's time is taken a millisecond early, and nothing
    // of this load is stored before the fill is done.
    filled = customer::models::Now() - std::chrono::milliseconds(1);
    for (const auto& user : users) {
      if (!SeedWallet(ctx, db->GetCollection("accounts"), user.id,
                      {kPlenty, "RUB", 0, kPlenty, kPlenty, ""})) {
        std::cerr << "soak-load: no account of " << user.id << "\n";
        return 1;
      }
    }
    if (check_books) {
      books_db = std::move(*db);
    } else {
      (void)db->Disconnect(ctx);
    }
  }

  auto channel = grpc::CreateChannel(args["--grpc"], grpc::InsecureChannelCredentials());
  const auto start = Clock::now() + std::chrono::milliseconds(100);
  const auto end = start + std::chrono::duration_cast<Clock::duration>(seconds);
  const auto interval =
      rate > 0
          ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate))
          : Clock::duration::zero();
  std::atomic<std::uint64_t> next_slot{0};
  std::vector<Counts> counts(static_cast<std::size_t>(workers));

  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      Counts& mine = counts[static_cast<std::size_t>(w)];
      const User& user = users[static_cast<std::size_t>(w) % users.size()];
      Connection connection(service[0], service[1]);
      auto stub = payment_callback::PaymentCallbackService::NewStub(channel);
      while (true) {
        const std::uint64_t slot = next_slot.fetch_add(1);
        auto due = Clock::now();
        if (rate > 0) {
          due = start + interval * static_cast<std::int64_t>(slot);
          // A service that falls behind leaves slots unstarted rather than stretching the run:
          // the rate reached and the late starts show it.
          if (due >= end || Clock::now() >= end) return;
          std::this_thread::sleep_until(due);
          const auto lateness = std::chrono::duration<double, std::milli>(Clock::now() - due);
          if (lateness.count() > 100) ++mine.late;
          mine.worst_lateness_ms = std::max(mine.worst_lateness_ms, lateness.count());
        } else if (due >= end) {
          return;
        }
        ++mine.operations;
        const auto began = Clock::now();
        switch (kMix[slot % std::size(kMix)]) {
          case Kind::kAccount: {
            const int status = connection.Request(bhttp::verb::get, "/account", user.token);
            mine.Add("GET /account", std::to_string(status), Clock::now() - began);
            break;
          }
          case Kind::kHistory: {
            const int status =
                connection.Request(bhttp::verb::get, "/history?page=1&limit=10", user.token);
            mine.Add("GET /history", std::to_string(status), Clock::now() - began);
            break;
          }
          case Kind::kCheckout: {
            int status = connection.Request(bhttp::verb::patch, "/cart?id=" + tariff, user.token);
            mine.Add("PATCH /cart", std::to_string(status), Clock::now() - began);
            const auto paying = Clock::now();
            status = connection.Request(bhttp::verb::post, "/cart/pay", user.token);
            mine.Add("POST /cart/pay", std::to_string(status), Clock::now() - paying);
            break;
          }
          case Kind::kCallback: {
            const auto id = fmt::format("{}-{}", run, slot);
            payment_callback::Event event;
            event.set_key("payment.success");
            event.set_message("soak top-up " + id);
            auto* payment = event.mutable_payment();
            payment->set_userid(user.id);
            payment->set_paymentid(id);
            payment->set_amount(1000);
            payment->set_currency("RUB");
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
            google::protobuf::Empty empty;
            const auto status = stub->OnSuccess(&context, event, &empty);
            mine.Add("grpc OnSuccess", std::to_string(static_cast<int>(status.error_code())),
                     Clock::now() - began);
            break;
          }
        }
        mine.Finished(Clock::now() - start);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  Counts total;
  for (auto& c : counts) {
    for (const auto& [key, n] : c.answers) total.answers[key] += n;
    for (auto& [key, values] : c.latency_ms) {
      auto& into = total.latency_ms[key];
      into.insert(into.end(), values.begin(), values.end());
    }
    total.operations += c.operations;
    total.late += c.late;
    total.worst_lateness_ms = std::max(total.worst_lateness_ms, c.worst_lateness_ms);
    if (total.finished_by_10s.size() < c.finished_by_10s.size()) {
      total.finished_by_10s.resize(c.finished_by_10s.size(), 0);
    }
    for (std::size_t i = 0; i < c.finished_by_10s.size(); ++i) {
      total.finished_by_10s[i] += c.finished_by_10s[i];
    }
  }
  boost::json::array finished_by_10s;
  for (const auto n : total.finished_by_10s) finished_by_10s.push_back(n);
  std::uint64_t requests = 0;
  boost::json::object answers;
  for (const auto& [key, n] : total.answers) {
    answers[key] = n;
    requests += n;
  }
  boost::json::object latency;
  for (const auto& [key, values] : total.latency_ms) {
    latency[key] = {{"p50", Percentile(values, 0.5)},
                    {"p99", Percentile(values, 0.99)},
                    {"max", Percentile(values, 1.0)}};
  }
  boost::json::object result{
      {"seconds", elapsed},
      {"rate_asked", rate},
      {"operations", total.operations},
      {"operations_per_second", static_cast<double>(total.operations) / elapsed},
      {"requests", requests},
      {"requests_per_second", static_cast<double>(requests) / elapsed},
      {"started_late", total.late},
      {"worst_lateness_ms", total.worst_lateness_ms},
      {"finished_by_10s", finished_by_10s},
      {"answers", answers},
      {"latency_ms", latency}};
  if (books_db) result["books"] = CheckBooks(*books_db, users, filled);
  std::cout << boost::json::serialize(result) << std::endl;
  return 0;
}
