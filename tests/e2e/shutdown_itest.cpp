// A termination signal in the middle of money traffic: the service started as a child process,
// client threads checking out, reading and delivering payment callbacks over the wire, and
// SIGTERM sent while they run. Every request either gets its ordinary answer or is refused
// before the service acted on it; after the exit the database holds every background write,
// so each account's history explains its balance to the kopeck.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "callback/service.grpc.pb.h"
#include "storage/account_repository.h"
#include "storage/history_repository.h"
#include "support/locked_log.h"
#include "support/peer_seeds.h"
#include "support/service_stack.h"
#include "support/wait.h"

namespace customer {
namespace {

using namespace std::chrono_literals;
using Stack = testing::ServiceStack;

constexpr int kRounds = 3;
constexpr int kUsers = 12;
constexpr int kCallbackThreads = 4;
constexpr std::int64_t kTopUp = 300;
constexpr const char* kTopUpKey = "payment.success";
// Purchases answered before the signal, so it lands in the middle of the traffic.
constexpr int kPurchasesBeforeSignal = 12;
// The budget of the graceful stop plus room for a loaded machine; the time taken is printed,
// only the exit within this bound is required.
constexpr auto kExitBound = 15s;

Stack::Options LoadStackOptions() {
  Stack::Options options;
  options.users = kUsers;
  options.money_seed = {
      {"catalogue",
       {{"tariffs", boost::json::array{testing::SeedTariff(
                        "tariff-s", 0, boost::json::array{testing::SeedPrivilege("s1", 70)})}}}},
      {"currency", {{"rates", {{"RUB", 1}}}}},
      {"discount", {{"rules", boost::json::array{}}}},
  };
  return options;
}

std::string User(int n) { return fmt::format("user-{:02}", n); }

// How one request ended, seen from the client.
enum class Ending {
  kAnswered,  // a whole HTTP answer came back
  kRefused,   // nothing accepted the connection
  kCut,       // connected, but the connection ended without an answer
};

struct Outcome {
  Ending ending = Ending::kAnswered;
  int status = 0;
};

// One request on a fresh connection, telling a refused connection from one cut later.
Outcome Send(int port, const std::string& method, const std::string& target,
             const std::string& token) {
  namespace bhttp = boost::beast::http;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                 ec);
  if (ec) return {Ending::kRefused, 0};
  bhttp::request<bhttp::string_body> request(bhttp::string_to_verb(method), target, 11);
  request.set(bhttp::field::host, "127.0.0.1");
  request.set(bhttp::field::authorization, "Bearer " + token);
  request.keep_alive(false);
  request.prepare_payload();
  bhttp::write(socket, request, ec);
  if (ec) return {Ending::kCut, 0};
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> response;
  bhttp::read(socket, buffer, response, ec);
  if (ec) return {Ending::kCut, 0};
  return {Ending::kAnswered, static_cast<int>(response.result_int())};
}

// What the clients saw, per user, under one lock.
struct Tally {
  struct PerUser {
    int purchases_answered = 0;  // POST /cart/pay answered 200
    int purchases_cut = 0;       // POST /cart/pay sent, the connection ended without an answer
    std::vector<std::string> credited;  // payment ids whose callback answered OK
    std::vector<std::string> refused;   // payment ids whose callback ended otherwise
  };
  std::mutex mutex;
  std::map<std::string, PerUser> users;
  std::map<std::string, int> statuses;  // "<request> <status or ending>" -> count
  std::vector<std::string> faults;      // answers that must never happen
  std::atomic<int> purchases{0};
};

std::string EndingText(const Outcome& outcome) {
  switch (outcome.ending) {
    case Ending::kRefused:
      return "refused";
    case Ending::kCut:
      return "cut";
    case Ending::kAnswered:
      break;
  }
  return std::to_string(outcome.status);
}

// One client thread per user: fill the cart, pay it, read the account and the history, until
// the service stops accepting connections.
void Shopper(const Stack& stack, const std::string& user, Tally& tally,
             std::chrono::steady_clock::time_point until) {
  const auto token = stack.Token(user);
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"PATCH", "/cart?id=tariff-s"},
      {"POST", "/cart/pay"},
      {"GET", "/account"},
      {"GET", "/history?page=1&limit=5"}};
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& [method, target] : steps) {
      const auto outcome = Send(stack.Port(), method, target, token);
      const bool pay = target == "/cart/pay";
      std::lock_guard lock(tally.mutex);
      ++tally.statuses[fmt::format("{} {} {}", method, target.substr(0, target.find('?')),
                                   EndingText(outcome))];
      // The service is gone: nothing more to learn from this client.
      if (outcome.ending == Ending::kRefused) return;
      if (outcome.ending == Ending::kCut) {
        if (pay) ++tally.users[user].purchases_cut;
        continue;
      }
      // A refusal for funds is an ordinary answer and a 503 a clean refusal; any other 5xx
      // may come from an operation left half-done.
      if (outcome.status >= 500 && outcome.status != 503) {
        tally.faults.push_back(
            fmt::format("{} {} of {} answered {}", method, target, user, outcome.status));
      }
      if (pay && outcome.status == 200) {
        ++tally.users[user].purchases_answered;
        ++tally.purchases;
      }
    }
  }
}

// Delivers successful payments with ids of its own to the users in turn, until the service
// refuses.
void Gateway(const Stack& stack, int thread, int round, Tally& tally,
             std::chrono::steady_clock::time_point until) {
  auto channel = grpc::CreateChannel(stack.GRPCTarget(), grpc::InsecureChannelCredentials());
  auto stub = payment_callback::PaymentCallbackService::NewStub(channel);
  int unavailable_in_row = 0;
  for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
    const auto user = User((n + thread) % kUsers);
    const auto id = fmt::format("r{}-g{}-{}", round, thread, n);
    payment_callback::Event event;
    event.set_key(kTopUpKey);
    event.set_message(id);
    auto* payment = event.mutable_payment();
    payment->set_userid(user);
    payment->set_paymentid(id);
    payment->set_amount(kTopUp);
    payment->set_currency("RUB");
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    google::protobuf::Empty empty;
    const auto status = stub->OnSuccess(&context, event, &empty);
    std::lock_guard lock(tally.mutex);
    ++tally.statuses[fmt::format("OnSuccess {}", static_cast<int>(status.error_code()))];
    if (status.ok()) {
      tally.users[user].credited.push_back(id);
      unavailable_in_row = 0;
      continue;
    }
    tally.users[user].refused.push_back(id);
    // A stopped server refuses with UNAVAILABLE; a call that reached a stopping server before
    // its handler ran is cancelled. Either is a refusal only if nothing was credited, which
    // the database tells afterwards; any other ending may hide a credit done by halves.
    const auto code = status.error_code();
    if (code != grpc::StatusCode::UNAVAILABLE && code != grpc::StatusCode::CANCELLED) {
      tally.faults.push_back(fmt::format("OnSuccess {} for {} ended {}: {}", id, user,
                                         static_cast<int>(status.error_code()),
                                         status.error_message()));
    } else if (++unavailable_in_row >= 3) {
      return;
    }
  }
}

std::int64_t LeadingNumber(const models::AnyValue& value) {
  const auto* text = value.Get<std::string>();
  return text == nullptr ? -1 : std::strtoll(text->c_str(), nullptr, 10);
}

TEST(ShutdownUnderLoadE2E, EveryRequestEndsCleanlyAndEveryBackgroundWriteIsStored) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    Stack stack(LoadStackOptions());
    for (int u = 0; u < kUsers; ++u) {
      const auto created = stack.Call("POST", "/account", stack.Token(User(u)));
      ASSERT_EQ(created.status, 200) << created.raw;
    }

    Tally tally;
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::vector<std::thread> clients;
    for (int u = 0; u < kUsers; ++u) {
      clients.emplace_back([&, u] { Shopper(stack, User(u), tally, until); });
    }
    for (int g = 0; g < kCallbackThreads; ++g) {
      clients.emplace_back([&, g] { Gateway(stack, g, round, tally, until); });
    }
    (void)testing::WaitFor([&] { return tally.purchases.load() >= kPurchasesBeforeSignal; }, 30s,
                           20ms);
    const auto signalled = std::chrono::steady_clock::now();
    const auto exit_status = stack.Terminate(kExitBound);
    const auto stop_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - signalled)
                             .count();
    for (auto& client : clients) client.join();

    std::string seen;
    for (const auto& [what, count] : tally.statuses) seen += fmt::format("  {}: {}\n", what, count);
    std::cout << fmt::format("round {}: exit {} ms after the signal\n{}", round, stop_ms, seen);

    ASSERT_TRUE(exit_status.has_value())
        << "still running " << kExitBound.count() << " s after SIGTERM; stderr:\n"
        << stack.Stderr();
    EXPECT_EQ(*exit_status, 0) << stack.Stderr();
    // A step of the stop that failed (connections cut, background writes abandoned) is
    // reported on stderr even when the process still exits 0.
    EXPECT_THAT(stack.Stderr(), ::testing::Not(::testing::HasSubstr("[! ("))) << stack.Stderr();
    EXPECT_THAT(tally.faults, ::testing::IsEmpty()) << seen;

    testing::LockedLog log;
    const auto db = stack.Database();
    storage::MongoAccountRepository accounts(
        storage::AccountRepositoryDeps{log.Logger(), db.GetCollection("accounts")});
    storage::MongoHistoryRepository histories(
        storage::HistoryRepositoryDeps{log.Logger(), db.GetCollection("histories")});
    const auto ctx = core::Context::Background();
    for (int u = 0; u < kUsers; ++u) {
      const auto user = User(u);
      SCOPED_TRACE(user);
      const auto& client_view = tally.users[user];
      auto account = accounts.FindByUserID(ctx, user);
      ASSERT_TRUE(account.has_value()) << account.error().Text();

      auto purchases = histories.FindMany(
          ctx, {.Pagination = {.Page = 1, .Limit = 10000}, .Type = "payCart", .UserID = user});
      auto top_ups = histories.FindMany(
          ctx, {.Pagination = {.Page = 1, .Limit = 10000}, .Type = kTopUpKey, .UserID = user});
      ASSERT_TRUE(purchases.has_value() && top_ups.has_value());

      std::int64_t debits = 0;
      for (const auto& record : *purchases) {
        const auto* price = record.RawDetails.Find("price");
        ASSERT_TRUE(price != nullptr && price->Get<std::int64_t>() != nullptr);
        debits += *price->Get<std::int64_t>();
      }
      std::int64_t credits = 0;
      std::vector<std::string> recorded;
      for (const auto& record : *top_ups) {
        credits += LeadingNumber(record.RawDetails);
        recorded.push_back(record.Comment);
      }
      EXPECT_EQ(credits - debits, account->Wallet.Money)
          << purchases->size() << " purchases, " << top_ups->size() << " top-ups";

      // Every purchase the client was told of is recorded, and no other: a checkout whose
      // connection ended unanswered must not have taken money, or the client, left in doubt,
      // pays again.
      EXPECT_EQ(purchases->size(), static_cast<std::size_t>(client_view.purchases_answered))
          << client_view.purchases_cut << " checkouts ended unanswered";
      // Every acknowledged payment is credited and recorded, once, and no refused one: the
      // gateway delivers a refused payment again, and a credit it was not told of leaves it
      // in doubt.
      for (const auto& id : client_view.credited) {
        EXPECT_EQ(std::count(recorded.begin(), recorded.end(), id), 1) << id;
      }
      for (const auto& id : client_view.refused) {
        EXPECT_EQ(std::count(recorded.begin(), recorded.end(), id), 0) << id << " refused";
      }
      EXPECT_EQ(recorded.size(), client_view.credited.size());
    }
  }
}

}  // namespace
}  // namespace customer
