// Money acts under crashes, outages and double clicks: the service killed between the steps of a
// checkout or a credit, or at random under load, and started again; the broker or the database
// stopped during a burst; a cart paid by many clicks at once.
// Whatever happened, once the relay's grace is over every act is whole: its money moved once,
// its records stored once, every paid tariff on the topic (repeats dropped by their header),
// no publication without a purchase, nothing left in an outbox.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <iostream>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/kafka_client.h"
#include "broker/tariff_producer.h"
#include "faults/fault_stack.h"
#include "storage/account_repository.h"
#include "storage/history_repository.h"
#include "support/locked_log.h"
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
using Stack = testing::ServiceStack;

constexpr std::int64_t kPriceA = 100;
constexpr std::int64_t kPriceB = 30;
constexpr std::int64_t kTopUp = 1000;
const std::vector<std::string> kCart = {"tariff-a", "tariff-b"};

boost::json::object Tariff(const std::string& id, std::int64_t price) {
  return testing::SeedTariff(
      id, 0,
      boost::json::array{testing::SeedPrivilege("priv-" + id, static_cast<std::uint64_t>(price))});
}

// A shop of two tariffs whose unfinished acts are due to the relay after a second, looked for
// five times a second.
Stack::Options MoneyOptions(const std::string& topic, int users = 8) {
  Stack::Options options;
  options.users = users;
  options.env = {{"KAFKA_TOPIC_TARIFF", topic},
                 {"OUTBOX_GRACE_MS", "1000"},
                 {"OUTBOX_RELAY_INTERVAL_MS", "200"}};
  options.money_seed = {{"catalogue",
                         {{"tariffs", boost::json::array{Tariff("tariff-a", kPriceA),
                                                         Tariff("tariff-b", kPriceB)}}}}};
  return options;
}

std::string User(int n) { return fmt::format("user-{:02}", n); }

// Every record on the topic: per act header, how often it was published.
std::map<std::string, int> PublishedActs(const std::string& topic) {
  std::map<std::string, int> acts;
  for (const auto& record : testing::ReadTopic(topic)) ++acts[testing::ActOf(record)];
  return acts;
}

// One account's books as the database holds them.
struct Books {
  std::int64_t credited = 0;  // top-up records
  std::int64_t spent = 0;     // purchase records
  int top_ups = 0;
  int events = 0;                                // the gateway's own records of credited payments
  std::map<std::string, std::size_t> purchases;  // record id -> tariffs bought
  models::Account account;
  std::size_t outbox = 0;
};

Books ReadBooks(const Stack& stack, const std::string& user) {
  testing::LockedLog log;
  const auto db = stack.Database();
  storage::MongoHistoryRepository histories({log.Logger(), db.GetCollection("histories")});
  storage::MongoAccountRepository accounts({log.Logger(), db.GetCollection("accounts")});
  const auto ctx = core::Context::Background();
  Books books;
  auto records = histories.FindMany(
      ctx, storage::GetHistories{.Pagination = {.Page = 1, .Limit = 10000}, .UserID = user});
  if (!records) throw std::runtime_error(records.error().Text());
  for (const auto& record : *records) {
    if (record.Key == "payCart") {
      const auto* price = record.RawDetails.Find("price");
      const auto* tariffs = record.RawDetails.Find("tariffs");
      if (price == nullptr || price->Get<std::int64_t>() == nullptr || tariffs == nullptr ||
          tariffs->Get<models::AnyArray>() == nullptr) {
        throw std::runtime_error("a purchase record without price or tariffs");
      }
      books.spent += *price->Get<std::int64_t>();
      books.purchases[record.ID] = tariffs->Get<models::AnyArray>()->size();
    } else if (record.Key == "replenishWallet") {
      ++books.top_ups;
      const auto* text = record.RawDetails.Get<std::string>();
      if (text == nullptr || !text->ends_with("RUB")) throw std::runtime_error("odd top-up");
      books.credited += std::stoll(text->substr(0, text->size() - 3));
    } else if (record.Key == "payment.success") {
      ++books.events;
    }
  }
  auto account = accounts.FindByUserID(ctx, user);
  if (!account) throw std::runtime_error("no account of " + user);
  books.account = *account;
  auto outbox = accounts.DueOutboxEntries(ctx, models::Now() + std::chrono::hours(48), 10000);
  if (!outbox) throw std::runtime_error(outbox.error().Text());
  for (const auto& entry : *outbox) books.outbox += entry.UserID == user ? 1 : 0;
  return books;
}

// The books of every account balance, every purchase's tariffs are on the topic and nothing
// else of theirs is.
::testing::AssertionResult Whole(const Stack& stack, const std::vector<std::string>& users,
                                 const std::map<std::string, int>& acts) {
  std::set<std::string> purchase_ids;
  std::ostringstream faults;
  for (const auto& user : users) {
    const auto b = ReadBooks(stack, user);
    const auto& w = b.account.Wallet;
    const auto books = fmt::format(
        "{}: credited {} in {} records ({} events), spent {} in {} purchases; wallet "
        "money {}, purchasesAmount {}, spent {}; {} credited ids; outbox {}",
        user, b.credited, b.top_ups, b.events, b.spent, b.purchases.size(), w.Money,
        w.PurchasesAmount, w.Spent, b.account.CreditedPayments.size(), b.outbox);
    if (b.credited - b.spent != w.Money || b.credited != w.PurchasesAmount || b.spent != w.Spent) {
      faults << "money and history disagree: " << books << "\n";
    }
    std::set<std::string> ids(b.account.CreditedPayments.begin(), b.account.CreditedPayments.end());
    if (ids.size() != b.account.CreditedPayments.size() ||
        ids.size() != static_cast<std::size_t>(b.top_ups) || b.events != b.top_ups) {
      faults << "a payment credited or recorded other than once: " << books << "\n";
    }
    if (b.outbox != 0) faults << "acts left unfinished: " << books << "\n";
    for (const auto& [id, tariffs] : b.purchases) {
      purchase_ids.insert(id);
      for (std::size_t i = 0; i < tariffs; ++i) {
        if (!acts.contains(fmt::format("{}:{}", id, i))) {
          faults << user << ": tariff " << i << " of purchase " << id << " never published\n";
        }
      }
    }
  }
  for (const auto& [act, count] : acts) {
    if (!purchase_ids.contains(act.substr(0, act.find(':')))) {
      faults << "a publication without a purchase: <" << act << "> (" << count << " times)\n";
    }
  }
  if (!faults.str().empty()) return ::testing::AssertionFailure() << faults.str();
  return ::testing::AssertionSuccess();
}

bool OutboxEmpty(const Stack& stack) {
  testing::LockedLog log;
  storage::MongoAccountRepository accounts(
      {log.Logger(), stack.Database().GetCollection("accounts")});
  auto outbox = accounts.DueOutboxEntries(core::Context::Background(),
                                          models::Now() + std::chrono::hours(48), 1);
  return outbox && outbox->empty();
}

// An account with money from one gateway payment and both tariffs in its cart.
void OpenShopper(const Stack& stack, const std::string& user) {
  const auto token = stack.Token(user);
  ASSERT_EQ(stack.Call("POST", "/account", token).status, 200);
  const auto paid = testing::DeliverPayment(stack.GRPCTarget(),
                                            testing::PaymentEvent(user, "in-" + user, kTopUp));
  ASSERT_TRUE(paid.ok()) << paid.error_message();
  for (const auto& id : kCart) {
    const auto added = stack.Call("PATCH", "/cart?id=" + id, token);
    ASSERT_EQ(added.status, 200) << added.raw;
  }
}

// Raises the flag when it leaves scope: declared after the threads that watch the flag, it ends
// their loops before they are joined, even when an assertion returned early.
struct RaiseAtExit {
  std::atomic<bool>& flag;
  ~RaiseAtExit() { flag = true; }
};

std::string Complaints(const Stack& stack) {
  std::string found;
  std::istringstream lines(stack.Stderr());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(R"("level":"error")") != std::string::npos) found += line + "\n";
  }
  return found.size() > 20000 ? found.substr(found.size() - 20000) : found;
}

// The process ends itself at each point between the steps of a checkout and of a credit. It
// is started again; the relay finishes what the dead process left, and a gateway that was never
// answered delivers its payment again. The points from the hand-off on are reached on the
// finisher, after the records are stored: the answer may have gone out by then (200, or the
// gateway's acknowledgement), or the connection dies with the process.
TEST(CrashMatrix, EveryActIsWholeAfterACrashBetweenItsSteps) {
  struct Case {
    std::string point;
    bool checkout;    // otherwise a credit
    bool may_answer;  // the point lies after the answer may have gone out
  };
  const std::vector<Case> cases = {
      {"checkout.after-write", true, false}, {"checkout.after-records", true, false},
      {"checkout.handed-off", true, true},   {"checkout.after-publish", true, true},
      {"credit.after-write", false, false},  {"credit.after-records", false, false},
      {"credit.handed-off", false, true},    {"credit.after-publish", false, true},
  };
  const std::string topic = testing::UniqueName("crash_tariffs");
  Stack stack(MoneyOptions(topic));
  std::vector<std::string> users;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.point);
    const std::string user = User(static_cast<int>(i));
    users.push_back(user);
    OpenShopper(stack, user);
    stack.Restart(0, {{"CUSTOMER_FAULT_POINTS", "enabled"}, {"CUSTOMER_FAULT_POINT", c.point}});
    const auto event = testing::PaymentEvent(user, "crash-" + user, 500);
    if (c.checkout) {
      try {
        const auto answer = stack.Call("POST", "/cart/pay", stack.Token(user));
        if (c.may_answer) {
          EXPECT_EQ(answer.status, 200) << answer.raw;
        } else {
          ADD_FAILURE() << "answered " << answer.status << " past the crash point: " << answer.raw;
        }
      } catch (const std::exception&) {
        // The connection dies with the process.
      }
    } else {
      const auto delivered = testing::DeliverPayment(stack.GRPCTarget(), event);
      if (!c.may_answer) EXPECT_FALSE(delivered.ok());
    }
    const auto ended = stack.WaitExit(0, 30s);
    ASSERT_TRUE(ended.has_value()) << "the process did not reach " << c.point;
    stack.Restart(0, {{"CUSTOMER_FAULT_POINT", ""}, {"CUSTOMER_FAULT_POINTS", ""}});
    if (!c.checkout) {
      // The gateway was never answered (or was, and delivers again all the same): acknowledged,
      // credited once.
      const auto again = testing::DeliverPayment(stack.GRPCTarget(), event);
      EXPECT_TRUE(again.ok()) << again.error_message();
    }
  }
  ASSERT_TRUE(testing::WaitFor([&] { return OutboxEmpty(stack); }, 60s, 100ms))
      << "the relay left acts unfinished\n"
      << Complaints(stack);
  const auto acts = PublishedActs(topic);
  EXPECT_TRUE(Whole(stack, users, acts)) << Complaints(stack);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].point);
    const auto books = ReadBooks(stack, users[i]);
    EXPECT_TRUE(books.account.Cart.empty() || !cases[i].checkout);
    EXPECT_EQ(books.purchases.size(), cases[i].checkout ? 1u : 0u);
    EXPECT_EQ(books.top_ups, cases[i].checkout ? 1 : 2);
  }
}

// Sixteen clicks on "pay" for one cart: one purchase and one debit; every other click finds
// the cart paid (409 "cart changed during payment"), or, arriving after the first answered,
// pays the empty cart it finds for nothing.
TEST(DoubleClick, SixteenPaysOfOneCartBuyItOnce) {
  constexpr int kClicks = 16;
  constexpr int kRounds = 4;
  const std::string topic = testing::UniqueName("click_tariffs");
  Stack stack(MoneyOptions(topic));
  std::vector<std::string> users;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string user = User(round);
    users.push_back(user);
    OpenShopper(stack, user);
    const auto token = stack.Token(user);
    std::map<int, int> statuses;
    std::mutex mutex;
    std::latch go(kClicks);
    std::vector<std::jthread> clicks;
    for (int i = 0; i < kClicks; ++i) {
      clicks.emplace_back([&] {
        go.arrive_and_wait();
        const auto answer = stack.Call("POST", "/cart/pay", token);
        std::lock_guard lock(mutex);
        ++statuses[answer.status];
        if (answer.status == 409) {
          EXPECT_EQ(testing::MessageOf(answer), "cart changed during payment");
        } else if (answer.status != 200) {
          ADD_FAILURE() << answer.raw;
        }
      });
    }
    clicks.clear();
    const auto books = ReadBooks(stack, user);
    std::size_t bought = 0;
    for (const auto& [id, tariffs] : books.purchases) bought += tariffs > 0 ? 1 : 0;
    EXPECT_EQ(bought, 1u) << "200: " << statuses[200] << ", 409: " << statuses[409];
    EXPECT_EQ(books.account.Wallet.Money, kTopUp - kPriceA - kPriceB);
    std::cerr << "round " << round << ": 200 x" << statuses[200] << ", 409 x" << statuses[409]
              << "\n";
  }
  ASSERT_TRUE(testing::WaitFor([&] { return OutboxEmpty(stack); }, 30s, 100ms));
  EXPECT_TRUE(Whole(stack, users, PublishedActs(topic))) << Complaints(stack);
}

// SIGKILL at a random moment while customers pay and the gateway reports payments (after a
// random number of this round's payments were acknowledged, so every round kills with
// deliveries in flight); started again, the gateway delivers every payment it got no answer
// for; several rounds. Afterwards the books of every account balance to the kopeck.
TEST(KillUnderLoad, BooksBalanceAfterRandomKillsDuringCheckoutsAndCallbacks) {
  constexpr int kUsers = 4;
  constexpr int kRounds = 3;
  const std::string topic = testing::UniqueName("kill_tariffs");
  Stack stack(MoneyOptions(topic, kUsers));
  std::vector<std::string> users;
  for (int i = 0; i < kUsers; ++i) {
    users.push_back(User(i));
    OpenShopper(stack, users.back());
  }
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // The last round's dead acts finished first: a kill while the relay holds them would leave
    // them to wait out the relay's lease (a minute) before another pass may take them.
    ASSERT_TRUE(testing::WaitFor([&] { return OutboxEmpty(stack); }, 60s, 50ms))
        << Complaints(stack);
    std::mutex mutex;
    std::vector<payment_callback::Event> unanswered;
    std::atomic<bool> stop{false};
    std::atomic<int> acknowledged{0};
    std::vector<std::jthread> load;
    RaiseAtExit stop_at_exit{stop};
    for (int u = 0; u < kUsers; ++u) {
      const std::string user = users[u];
      // A shopper refilling the cart and paying it, over and over.
      load.emplace_back([&, user] {
        const auto token = stack.Token(user);
        while (!stop) {
          try {
            for (const auto& id : kCart) (void)stack.Call("PATCH", "/cart?id=" + id, token);
            (void)stack.Call("POST", "/cart/pay", token);
          } catch (const std::exception&) {
            std::this_thread::sleep_for(50ms);  // the service is down; it comes back
          }
        }
      });
      // The gateway reporting this user's payments, one after another until the kill.
      load.emplace_back([&, user, round] {
        for (int p = 0; !stop; ++p) {
          const auto event =
              testing::PaymentEvent(user, fmt::format("load-{}-{}-{}", user, round, p), 70);
          if (testing::DeliverPayment(stack.GRPCTarget(), event).ok()) {
            ++acknowledged;
          } else {
            std::lock_guard lock(mutex);
            unanswered.push_back(event);
          }
        }
      });
    }
    const int kill_after = std::uniform_int_distribution<int>(kUsers, 8 * kUsers)(rng);
    const auto load_start = Clock::now();
    ASSERT_TRUE(testing::WaitFor([&] { return acknowledged >= kill_after; }, 30s, 1ms))
        << "the gateway got " << acknowledged << " of " << kill_after << " acknowledgements\n"
        << Complaints(stack);
    stack.Kill(0);
    stop = true;
    std::cerr
        << "round " << round << ": killed after " << kill_after << " acknowledgements, "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - load_start).count()
        << " ms into the load\n";
    load.clear();
    stack.Restart(0);
    std::cerr << "round " << round << ": " << unanswered.size() << " deliveries unanswered\n";
    for (const auto& event : unanswered) {
      const auto again = testing::DeliverPayment(stack.GRPCTarget(), event);
      EXPECT_TRUE(again.ok()) << again.error_message();
    }
  }
  ASSERT_TRUE(testing::WaitFor([&] { return OutboxEmpty(stack); }, 60s, 100ms))
      << Complaints(stack);
  EXPECT_TRUE(Whole(stack, users, PublishedActs(topic))) << Complaints(stack);
}

// One case of the outage test: a stack of `instances` whose `server` (as the private stack names
// it) is stopped in the middle of a burst, its shoppers, and the customers and the gateway that
// keep paying through the outage. Leaving, it starts the server again if it is still down and
// stops the load before its threads are joined, even when an assertion returned early.
class OutageBurst {
 public:
  static constexpr int kUsers = 8;
  // Before, during and after the outage: the phase in which an attempt started.
  enum Phase { kBefore, kDown, kBack, kPhases };

  OutageBurst(std::string server, int instances)
      : server_(std::move(server)),
        topic_(testing::UniqueName("outage_tariffs")),
        stack_(Options(topic_, instances)) {
    for (int u = 0; u < kUsers; ++u) users_.push_back(User(u));
  }

  ~OutageBurst() {
    if (down_) {
      try {
        testing::FaultStack().Start(server_);
      } catch (const std::exception& e) {
        std::cerr << "cannot start " << server_ << " again: " << e.what() << "\n";
      }
    }
    StopLoad();
  }

  OutageBurst(const OutageBurst&) = delete;
  OutageBurst& operator=(const OutageBurst&) = delete;

  [[nodiscard]] const Stack& stack() const { return stack_; }
  [[nodiscard]] const std::string& topic() const { return topic_; }
  [[nodiscard]] const std::vector<std::string>& users() const { return users_; }
  [[nodiscard]] const std::vector<std::string>& never_acknowledged() const {
    return never_acknowledged_;
  }

  // Notes how long the case has run when it reaches `stage`, for the report.
  void Mark(std::string_view stage) {
    stages_ += fmt::format(
        " {} {} ms,", stage,
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - case_start_).count());
  }

  // Every shopper with both tariffs in the cart and money for every pay of the burst, so a pay
  // fails only by the outage.
  void OpenShoppers() {
    for (const auto& user : users_) {
      ASSERT_NO_FATAL_FAILURE(OpenShopper(stack_, user));
      const auto staked = testing::DeliverPayment(
          stack_.GRPCTarget(), testing::PaymentEvent(user, "stake-" + user, kStake));
      ASSERT_TRUE(staked.ok()) << staked.error_message();
    }
    Mark("shoppers open");
  }

  // For every user, a customer paying the cart and the gateway reporting the user's payments.
  void StartLoad() {
    for (int u = 0; u < kUsers; ++u) {
      load_.emplace_back([this, u] { Customer(u); });
      load_.emplace_back([this, u] { Gateway(u); });
    }
  }

  // Whether, within `limit`, every customer paid twice and the gateway was acknowledged twice
  // for every user, of attempts started in `phase`.
  [[nodiscard]] bool EveryonePaidTwice(Phase phase, std::chrono::seconds limit) {
    return testing::WaitFor(
        [&] {
          return EveryUser(
              [phase](Counts& n) { return n.paid[phase] >= 2 && n.acknowledged[phase] >= 2; });
        },
        limit, 20ms);
  }

  // Stops the server until every customer and the gateway have met the outage: a pay or a
  // failed request of each customer, and a try of the gateway for each, started while the
  // server was gone has ended (a database outage ends them by the driver's server selection, a
  // broker outage by the checkout's wait for the broker). Then starts it again. Whether they all
  // met it within a minute.
  [[nodiscard]] bool Outage() {
    testing::FaultStack().Stop(server_);
    down_ = true;
    phase_ = kDown;
    const auto down_at = Clock::now();
    Mark("down");
    const bool met = testing::WaitFor(
        [&] {
          return EveryUser([](Counts& n) { return n.met[kDown] >= 1 && n.deliveries[kDown] >= 1; });
        },
        60s, 20ms);
    down_for_ = Clock::now() - down_at;
    testing::FaultStack().Start(server_);
    down_ = false;
    phase_ = kBack;
    Mark("back");
    return met;
  }

  // Tells the load to stop and waits for its threads.
  void StopLoad() {
    stop_ = true;
    load_.clear();
  }

  // What the customers and the gateway did, on the error stream.
  void Report() const {
    int pays = 0, paid = 0, deliveries = 0, acknowledged = 0;
    for (const auto& n : counts_) {
      for (int p = 0; p < kPhases; ++p) {
        pays += n.pays[p];
        paid += n.paid[p];
        deliveries += n.deliveries[p];
        acknowledged += n.acknowledged[p];
      }
    }
    std::string statuses;
    for (const auto& [status, times] : pay_statuses_) {
      statuses += fmt::format(" {}x{}", status, times);
    }
    std::cerr << fmt::format(
        "{} down {} ms on {} instance(s): {} pays ({} answered 200; statuses{}), {} deliveries "
        "({} acknowledged, {} failed); stages:{}\n",
        server_, std::chrono::duration_cast<std::chrono::milliseconds>(down_for_).count(),
        stack_.Instances(), pays, paid, statuses, deliveries, acknowledged, failed_deliveries_,
        stages_);
  }

 private:
  static constexpr std::int64_t kStake = 100'000;
  static constexpr std::int64_t kPayment = 70;

  // Per user and phase: the customer's pays and failed requests, pays, pays answered 200, the
  // gateway's tries, tries acknowledged.
  struct Counts {
    std::atomic<int> met[kPhases]{};
    std::atomic<int> pays[kPhases]{};
    std::atomic<int> paid[kPhases]{};
    std::atomic<int> deliveries[kPhases]{};
    std::atomic<int> acknowledged[kPhases]{};
  };

  static Stack::Options Options(const std::string& topic, int instances) {
    auto options = MoneyOptions(topic, kUsers);
    options.instances = instances;
    return options;
  }

  template <typename Holds>
  bool EveryUser(Holds&& holds) {
    for (auto& count : counts_) {
      if (!holds(count)) return false;
    }
    return true;
  }

  // A customer paying the cart, refilling it after every paid one, on the instances in turn; a
  // pay that failed is paid again (the cart is as it was when the failure came before the
  // write, or empty and paid for nothing when it came after).
  void Customer(int u) {
    const auto token = stack_.Token(users_[u]);
    int next = u;
    bool refill = false;
    while (!stop_) {
      const auto call = [&](std::string_view method, const std::string& target) {
        const int started = phase_;
        int status = 0;
        try {
          status = stack_.CallOn(next++ % stack_.Instances(), method, target, token).status;
        } catch (const std::exception&) {
          // The connection failed; the customer tries again.
        }
        if (status == 0 || status >= 500 || method == "POST") ++counts_[u].met[started];
        return status;
      };
      for (std::size_t i = 0; refill && i < kCart.size() && !stop_;) {
        if (call("PATCH", "/cart?id=" + kCart[i]) == 200) {
          ++i;
        } else {
          std::this_thread::sleep_for(50ms);  // the client's retry interval
        }
      }
      if (stop_) break;
      const int started = phase_;
      const int status = call("POST", "/cart/pay");
      ++counts_[u].pays[started];
      {
        std::lock_guard lock(mutex_);
        ++pay_statuses_[status];
      }
      refill = status == 200;
      if (refill) {
        ++counts_[u].paid[started];
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
  }

  // Delivers `event` to the instances in turn, starting at `first`, until one acknowledges it,
  // with a pause between tries as a gateway's retry interval; gives up after 90 s.
  void Deliver(int u, const payment_callback::Event& event, int first) {
    const auto until = Clock::now() + 90s;
    for (int attempt = first;; ++attempt) {
      const int started = phase_;
      const bool ok =
          testing::DeliverPayment(stack_.GRPCTarget(attempt % stack_.Instances()), event).ok();
      ++counts_[u].deliveries[started];
      if (ok) {
        ++counts_[u].acknowledged[started];
        return;
      }
      {
        std::lock_guard lock(mutex_);
        ++failed_deliveries_;
        if (Clock::now() >= until) {
          never_acknowledged_.push_back(event.payment().paymentid());
          return;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // The gateway reporting the user's payments until everyone is acknowledged, and every other
  // payment twice at once besides (a delivery it gave up on while the first still ran), so the
  // payment guard is raced.
  void Gateway(int u) {
    for (int p = 0; !stop_; ++p) {
      const auto event =
          testing::PaymentEvent(users_[u], fmt::format("burst-{}-{}", users_[u], p), kPayment);
      if (p % 2 == 1) {
        Deliver(u, event, u);
        continue;
      }
      std::latch go(2);
      std::jthread twin([&] {
        go.arrive_and_wait();
        Deliver(u, event, u + 1);
      });
      go.arrive_and_wait();
      Deliver(u, event, u);
    }
  }

  const Clock::time_point case_start_ = Clock::now();
  const std::string server_;
  const std::string topic_;
  Stack stack_;
  std::vector<std::string> users_;
  std::string stages_;
  bool down_ = false;
  Clock::duration down_for_{};

  std::array<Counts, kUsers> counts_;
  std::atomic<int> phase_{kBefore};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<int, int> pay_statuses_;  // 0: the connection failed
  int failed_deliveries_ = 0;
  std::vector<std::string> never_acknowledged_;
  std::vector<std::jthread> load_;
};

// The broker or the database stops in the middle of a burst of checkouts and payment callbacks
// spread over one or two instances, stays down until every customer and the gateway have met
// it, and comes back. Customers retry a pay that failed; the gateway redelivers every payment
// until it is acknowledged, and delivers every other payment twice at once besides (a delivery
// it gave up on while the first still ran), so the payment guard is raced on every case. Once
// the relays have finished, the books of every account balance, every purchase's tariffs are
// on the topic and nothing else is.
TEST(OutageUnderBurst, BooksBalanceAfterTheBrokerOrTheDatabaseStopsDuringABurst) {
  struct Case {
    std::string server;  // as the private stack names it
    int instances;
  };
  const std::vector<Case> cases = {
      {"kafka", 1},
      {"mongo", 1},
      {"kafka", 2},
      {"mongo", 2},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} stopped, {} instance(s)", c.server, c.instances));
    OutageBurst burst(c.server, c.instances);
    ASSERT_NO_FATAL_FAILURE(burst.OpenShoppers());

    burst.StartLoad();
    ASSERT_TRUE(burst.EveryonePaidTwice(OutageBurst::kBefore, 60s)) << "the burst never got going\n"
                                                                    << Complaints(burst.stack());
    burst.Mark("burst going");

    ASSERT_TRUE(burst.Outage()) << "the outage went unnoticed\n" << Complaints(burst.stack());
    ASSERT_TRUE(burst.EveryonePaidTwice(OutageBurst::kBack, 90s)) << "the burst did not recover\n"
                                                                  << Complaints(burst.stack());
    burst.StopLoad();
    burst.Mark("burst over");

    EXPECT_TRUE(burst.never_acknowledged().empty())
        << burst.never_acknowledged().size() << " payments never acknowledged, the first "
        << burst.never_acknowledged().front();
    ASSERT_TRUE(testing::WaitFor([&] { return OutboxEmpty(burst.stack()); }, 60s, 100ms))
        << "the relay left acts unfinished\n"
        << Complaints(burst.stack());
    burst.Mark("outbox empty");
    EXPECT_TRUE(Whole(burst.stack(), burst.users(), PublishedActs(burst.topic())))
        << Complaints(burst.stack());
    burst.Mark("books read");
    burst.Report();
  }
}

}  // namespace
}  // namespace customer
