// The service under the faults a deployment meets: the broker going away during checkouts, the
// database stopping and coming back, peers that hang or answer garbage. Whatever happens, the
// answers say it, the service recovers by itself, and the money tables stay consistent.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <iostream>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/kafka_client.h"
#include "broker/tariff_producer.h"
#include "broker/tariff_transfer.h"
#include "faults/fault_stack.h"
#include "support/money_ledger.h"
#include "support/payment_delivery.h"
#include "support/peer_seeds.h"
#include "support/service_stack.h"
#include "support/test_env.h"
#include "support/topic_records.h"
#include "support/wait.h"

namespace customer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Answer;
using testing::FaultStack;
using testing::MessageOf;
using Stack = testing::ServiceStack;

constexpr std::int64_t kPrice = 100;
constexpr std::int64_t kTopUp = 1000;

Stack::Options ShopOptions(std::map<std::string, std::string> env = {}) {
  const auto tariff =
      testing::SeedTariff("tariff-p", 0, boost::json::array{testing::SeedPrivilege("p1", kPrice)});
  Stack::Options options;
  options.users = 8;
  options.env = std::move(env);
  options.money_seed = {{"catalogue", {{"tariffs", boost::json::array{tariff}}}}};
  return options;
}

std::string User(int n) { return fmt::format("user-{:02}", n); }

// An account whose money came in through one gateway payment, with the tariff in its cart.
void OpenShopper(const Stack& stack, const std::string& user, bool fill_cart = true) {
  const auto token = stack.Token(user);
  const auto created = stack.Call("POST", "/account", token);
  ASSERT_EQ(created.status, 200) << created.raw;
  const auto paid = testing::DeliverPayment(stack.GRPCTarget(),
                                            testing::PaymentEvent(user, "in-" + user, kTopUp));
  ASSERT_TRUE(paid.ok()) << paid.error_message();
  if (!fill_cart) return;
  const auto added = stack.Call("PATCH", "/cart?id=tariff-p", token);
  ASSERT_EQ(added.status, 200) << added.raw;
}

boost::json::object AccountOf(const Stack& stack, const std::string& user) {
  const auto read = stack.Call("GET", "/account", stack.Token(user));
  EXPECT_EQ(read.status, 200) << read.raw;
  return read.body.is_object() ? read.body.as_object() : boost::json::object{};
}

// The service's error and warning lines, to tell what it saw when the books do not balance.
std::string Complaints(const Stack& stack) {
  std::string found;
  std::istringstream lines(stack.Stderr());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(R"("level":"error")") != std::string::npos ||
        line.find(R"("level":"warn")") != std::string::npos) {
      found += line + "\n";
    }
  }
  return found;
}

void ExpectBalanced(const Stack& stack, const std::vector<std::string>& users) {
  for (const auto& user : users) {
    SCOPED_TRACE(user);
    EXPECT_TRUE(testing::Balances(testing::ReadLedger(stack.Database(), user)))
        << Complaints(stack);
  }
}

bool IsServerError(const Answer& answer) { return answer.status >= 500 && answer.status < 600; }

// The tariffs on the topic so far, counted by user, each publication counted once however
// often it was sent (repeats carry the same act header).
std::map<std::string, int> PublishedByUser(const std::string& topic) {
  std::map<std::string, std::set<std::string>> acts;
  for (const auto& record : testing::ReadTopic(topic)) {
    broker::TariffMessage message;
    if (!message.ParseFromString(record.value)) {
      throw std::runtime_error("a record that is no tariff");
    }
    acts[message.userid()].insert(testing::ActOf(record));
  }
  std::map<std::string, int> found;
  for (const auto& [user, published] : acts) found[user] = static_cast<int>(published.size());
  return found;
}

// The broker stops while customers pay. Each pay answers 200 at once, its money taken, its
// record stored and its cart emptied; its tariffs wait in the outbox and are published by the
// relay once the broker is back, each once (by its header).
TEST(BrokerOutage, PaysAnswerAtOnceAndTheirTariffsArePublishedWhenTheBrokerIsBack) {
  constexpr int kDuringOutage = 4;
  const std::string topic = testing::UniqueName("fault_tariffs");
  Stack stack(ShopOptions({{"KAFKA_TOPIC_TARIFF", topic},
                           {"OUTBOX_GRACE_MS", "1000"},
                           {"OUTBOX_RELAY_INTERVAL_MS", "200"}}));
  std::vector<std::string> users;
  for (int i = 0; i <= kDuringOutage; ++i) {
    users.push_back(User(i));
    OpenShopper(stack, users.back());
  }
  const std::string before = users[0];
  const auto first = stack.Call("POST", "/cart/pay", stack.Token(before));
  ASSERT_EQ(first.status, 200) << first.raw;

  FaultStack().Stop("kafka");
  std::vector<Answer> answers(kDuringOutage);
  std::vector<std::chrono::milliseconds> took(kDuringOutage);
  {
    std::latch go(kDuringOutage);
    std::vector<std::jthread> payers;
    for (int i = 0; i < kDuringOutage; ++i) {
      payers.emplace_back([&, i] {
        go.arrive_and_wait();
        const auto start = Clock::now();
        answers[i] = stack.Call("POST", "/cart/pay", stack.Token(users[i + 1]));
        took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      });
    }
  }
  const auto ready_down = stack.Admin("/readyz");
  // The answers did not wait for the broker; the finisher did, up to its wait, and then left
  // the publications to the relay.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return stack.Admin("/metrics")
                   .raw.find("customer_outbox_left_to_relay_total{act=\"checkout\"} " +
                             std::to_string(kDuringOutage)) != std::string::npos;
      },
      30s, 100ms))
      << "the finisher did not leave the acts to the relay";
  FaultStack().Start("kafka");

  EXPECT_EQ(ready_down.status, 503) << ready_down.raw;
  for (int i = 0; i < kDuringOutage; ++i) {
    const auto& user = users[i + 1];
    SCOPED_TRACE(user);
    std::cerr << user << " answered " << answers[i].status << " after " << took[i].count()
              << " ms\n";
    EXPECT_EQ(answers[i].status, 200) << answers[i].raw;
    const auto account = AccountOf(stack, user);
    EXPECT_EQ(account.at("wallet").at("money"), kTopUp - kPrice);
    EXPECT_EQ(account.at("cart"), boost::json::array{});
    const auto ledger = testing::ReadLedger(stack.Database(), user);
    EXPECT_EQ(ledger.purchases, 1) << "the debit has no purchase record";
  }

  std::map<std::string, int> expected;
  for (const auto& user : users) expected[user] = 1;
  std::map<std::string, int> published;
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        published = PublishedByUser(topic);
        return published == expected;
      },
      90s, 200ms))
      << "published: " << boost::json::serialize(boost::json::value_from(published));
  ExpectBalanced(stack, users);
}

// The database stops under a running service and comes back on the same address. While it is
// gone every request that needs it fails with a server error that says so, and readiness
// names it; afterwards the same process serves again, and nothing was half-written.
TEST(DatabaseOutage, RequestsFailClearlyThenTheServiceRecoversByItself) {
  Stack stack(ShopOptions());
  const std::string payer = User(0);
  const std::string topped = User(1);
  OpenShopper(stack, payer);
  OpenShopper(stack, topped);
  ASSERT_EQ(stack.Admin("/readyz").status, 200);
  // Both top-ups are whole before the outage, which is not about them (acts the outage cuts
  // short are the burst outage test's).
  ExpectBalanced(stack, {payer, topped});

  FaultStack().Stop("mongo");
  struct Down {
    std::string name;
    std::function<Answer()> call;
  };
  const std::vector<Down> downs = {
      {"read the account", [&] { return stack.Call("GET", "/account", stack.Token(payer)); }},
      {"pay the cart", [&] { return stack.Call("POST", "/cart/pay", stack.Token(payer)); }},
      {"add to the cart",
       [&] { return stack.Call("PATCH", "/cart?id=tariff-p", stack.Token(topped)); }},
  };
  // Side by side, with the gateway's delivery: each waits out the database's selection time.
  std::vector<std::future<std::pair<Answer, std::chrono::milliseconds>>> answers;
  for (const auto& down : downs) {
    answers.push_back(std::async(std::launch::async, [&down] {
      const auto start = Clock::now();
      auto answer = down.call();
      return std::pair(std::move(answer),
                       std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    }));
  }
  const auto credit_down = testing::DeliverPayment(
      stack.GRPCTarget(), testing::PaymentEvent(topped, "while-down", kTopUp));
  EXPECT_FALSE(credit_down.ok());
  for (std::size_t i = 0; i < downs.size(); ++i) {
    SCOPED_TRACE(downs[i].name);
    const auto [answer, took] = answers[i].get();
    std::cerr << downs[i].name << ": " << answer.status << " after " << took.count()
              << " ms: " << answer.raw << "\n";
    EXPECT_TRUE(IsServerError(answer)) << answer.raw;
    EXPECT_FALSE(MessageOf(answer).empty()) << answer.raw;
  }
  const auto ready_down = stack.Admin("/readyz");
  EXPECT_EQ(ready_down.status, 503) << ready_down.raw;
  if (ready_down.body.is_object() && ready_down.body.as_object().contains("failing")) {
    EXPECT_TRUE(ready_down.body.at("failing").as_object().contains("database")) << ready_down.raw;
  } else {
    ADD_FAILURE() << "readiness does not name the failing part: " << ready_down.raw;
  }
  EXPECT_EQ(stack.Admin("/healthz").status, 200) << "the process itself still serves";

  FaultStack().Start("mongo");
  EXPECT_TRUE(testing::WaitFor([&] { return stack.Admin("/readyz").status == 200; }, 30s, 200ms))
      << stack.Admin("/readyz").raw;
  EXPECT_TRUE(testing::WaitFor(
      [&] { return stack.Call("GET", "/account", stack.Token(payer)).status == 200; }, 30s, 200ms));
  // The gateway delivers again what it could not: credited now, and once.
  for (int i = 0; i < 2; ++i) {
    const auto credit = testing::DeliverPayment(
        stack.GRPCTarget(), testing::PaymentEvent(topped, "while-down", kTopUp));
    EXPECT_TRUE(credit.ok()) << credit.error_message();
  }
  const auto paid = stack.Call("POST", "/cart/pay", stack.Token(payer));
  EXPECT_EQ(paid.status, 200) << paid.raw;
  EXPECT_EQ(AccountOf(stack, payer).at("wallet").at("money"), kTopUp - kPrice);
  EXPECT_EQ(AccountOf(stack, topped).at("wallet").at("money"), 2 * kTopUp);
  ExpectBalanced(stack, {payer, topped});
}

// A peer on a raw socket: it accepts and then either never answers or answers bytes that are
// no protocol at all.
class RawPeer {
 public:
  enum class Mode { kSilent, kGarbage };

  explicit RawPeer(Mode mode) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("raw peer cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawPeer() {
    stop_ = true;
    thread_.join();
    for (const int fd : open_) ::close(fd);
    ::close(listener_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] int Accepted() const { return accepted_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted_;
      if (mode_ == Mode::kSilent) {
        open_.push_back(fd);  // held open, never read, never answered
        continue;
      }
      char request[4096];
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 1000) > 0) (void)::recv(fd, request, sizeof request, 0);
      static constexpr char kGarbage[] = "\x17\x03\x03\xff\xfe garbage \x00\x01\r\n\r\n{]";
      (void)::send(fd, kGarbage, sizeof kGarbage - 1, MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> open_;
  std::thread thread_;
};

// A peer that hangs or talks garbage fails the one request that needs it, with a server error,
// at the request's deadline at the latest, and changes no money.
TEST(PeerFaults, AHangingOrGarbledPeerFailsTheRequestAndChangesNothing) {
  struct Case {
    std::string name;
    RawPeer::Mode mode;
    std::string peer_variable;  // the peer the raw socket stands in for
    std::string url_prefix;
    std::string method;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"silent discount service", RawPeer::Mode::kSilent, "DISCOUNT_MICROSERVICE_GRPC_HOST", "",
       "POST", "/cart/pay"},
      {"garbled discount service", RawPeer::Mode::kGarbage, "DISCOUNT_MICROSERVICE_GRPC_HOST", "",
       "POST", "/cart/pay"},
      {"silent catalogue", RawPeer::Mode::kSilent, "VELTRIN_MICROSERVICE_TARIFF_URL", "http://",
       "PATCH", "/cart?id=tariff-p"},
      {"garbled catalogue", RawPeer::Mode::kGarbage, "VELTRIN_MICROSERVICE_TARIFF_URL", "http://",
       "PATCH", "/cart?id=tariff-p"},
  };
  struct Running {
    std::unique_ptr<RawPeer> peer;
    std::unique_ptr<Stack> stack;
    boost::json::object account_before;
    std::future<std::pair<Answer, std::chrono::milliseconds>> answer;
  };
  const std::string user = User(0);
  std::vector<Running> running(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto& r = running[i];
    r.peer = std::make_unique<RawPeer>(c.mode);
    r.stack = std::make_unique<Stack>(ShopOptions(
        {{c.peer_variable, fmt::format("{}127.0.0.1:{}", c.url_prefix, r.peer->Port())}}));
    // The cart is filled through the catalogue, so only where the catalogue is sound.
    OpenShopper(*r.stack, user, c.target == "/cart/pay");
    r.account_before = AccountOf(*r.stack, user);
  }
  // All at once: the silent peers' requests wait out their deadlines side by side.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& r = running[i];
    r.answer = std::async(std::launch::async, [&stack = *r.stack, &c = cases[i], &user] {
      const auto start = Clock::now();
      auto answer = stack.Call(c.method, c.target, stack.Token(user));
      return std::pair(std::move(answer),
                       std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    });
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto& r = running[i];
    SCOPED_TRACE(c.name);
    if (r.answer.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within a minute";
      r.stack->Stop(10s);  // cuts the connection, so the call returns
      continue;
    }
    const auto [answer, took] = r.answer.get();
    std::cerr << c.name << ": " << answer.status << " after " << took.count()
              << " ms: " << answer.raw << "\n";
    EXPECT_GE(r.peer->Accepted(), 1) << "the peer was never called";
    EXPECT_TRUE(IsServerError(answer)) << answer.raw;
    EXPECT_FALSE(MessageOf(answer).empty()) << answer.raw;
    const auto after = AccountOf(*r.stack, user);
    EXPECT_EQ(after.at("wallet"), r.account_before.at("wallet"));
    EXPECT_EQ(after.at("cart"), r.account_before.at("cart"));
    ExpectBalanced(*r.stack, {user});
  }
}

}  // namespace
}  // namespace customer
