/*
 * Checks the broker service on its own, with a mock consumer and a scripted producer in place of
 * Kafka. Fixture wires them into a service, and each test looks at the returned errors, the log
 * messages and the producer's counters. The producer can hold its sends until a given number
 * overlap, which lets one test prove that SendMany works in parallel. The last test covers the
 * constructors, which throw when a dependency is null.
 */
#include "broker/tariff_broker_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "support/locked_log.h"
#include "support/mocks.h"
#include "support/wait.h"

namespace customer::broker {
namespace {

using namespace std::chrono_literals;

// A producer that fails the tariffs whose id starts with "bad". With `together` set, each
// send holds until that many sends run at once (or a bound passes), which only parallel
// sends can reach.
class ScriptedProducer final : public TariffProducer {
 public:
  // Answers with an error and leaves the counters alone, so a service that published this way
  // instead of through Send would fail the tests' expectations.
  core::Status Publish(const core::Context&, const std::vector<Publication>&) const override {
    return core::Fail("not used here", core::ErrInternalError);
  }
  // Set this before the service starts its tasks: it is a plain int that the sending threads read
  // without a lock. Zero turns the waiting off.
  int together = 0;
  // The counters are mutable because Send is const, and atomic because SendMany calls it from
  // several threads.
  mutable std::atomic<int> running{0};
  // The highest value `running` has reached; it only grows, so it can still be read after the
  // sends have ended.
  mutable std::atomic<int> most_running{0};
  mutable std::atomic<int> calls{0};

  core::Status Send(const core::Context&, const std::string&,
                    const models::Tariff& tariff) const override {
    ++calls;
    const int now = ++running;
    int seen = most_running.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop stops once
    // another thread has stored an equal or higher value: with now = 3 and seen = 2, if another
    // thread stores 4 first, seen becomes 4 and nothing is written.
    while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
    }
    if (together > 0) {
      (void)testing::WaitFor([this] { return most_running.load() >= together; }, 10s, 1ms);
    }
    --running;
    if (tariff.ID.starts_with("bad")) {
      return core::Fail("failed to send tariff: " + tariff.ID, core::ErrInternalError);
    }
    return {};
  }
};

// Members are built in declaration order, so the service comes last, after the log, consumer and
// producer passed to it. NiceMock keeps gmock quiet about calls a test did not expect.
struct Fixture {
  testing::LockedLog log;
  std::shared_ptr<testing::MockTariffConsumer> consumer =
      std::make_shared<::testing::NiceMock<testing::MockTariffConsumer>>();
  std::shared_ptr<ScriptedProducer> producer = std::make_shared<ScriptedProducer>();
  TariffBrokerServiceImpl service{log.Logger(), consumer, producer};
};

// A null tariff must be refused before the producer is reached. The returned error and the log
// message are separate texts, and both are compared exactly.
TEST(TariffBrokerServiceTest, AnAbsentTariffIsInvalidAndNothingIsProduced) {
  Fixture f;
  const auto sent = f.service.Send(core::Context::Background(), "u1", nullptr);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().IsType(core::ErrInvalidArgs));
  EXPECT_EQ(sent.error().Text(), "tariff is nil");
  EXPECT_EQ(f.producer->calls, 0);
  EXPECT_EQ(f.log.Messages(),
            std::vector<std::string>{"tarif is nil on <Send> of <TariffBrokerService>"});
}

// The service logs a line of its own but adds no prefix to the error, so the text is exactly what
// ScriptedProducer returned.
TEST(TariffBrokerServiceTest, AFailedSendGivesTheProducersErrorUnchanged) {
  Fixture f;
  const models::Tariff tariff{.ID = "bad1"};
  const auto sent = f.service.Send(core::Context::Background(), "u1", &tariff);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Text(), "failed to send tariff: bad1");
  EXPECT_TRUE(sent.error().IsType(core::ErrInternalError));
  EXPECT_EQ(f.log.Messages(),
            std::vector<std::string>{"failed to send tariff on <Send> of <TariffBrokerService>"});
}

TEST(TariffBrokerServiceTest, SendManyOfNothingProducesNothing) {
  Fixture f;
  EXPECT_TRUE(f.service.SendMany(core::Context::Background(), "u1", {}).empty());
  EXPECT_EQ(f.producer->calls, 0);
}

TEST(TariffBrokerServiceTest, SendManyRunsOneTaskPerTariffAndGathersEveryFailure) {
  Fixture f;
  // Equal to the number of tariffs below, so no send can finish early unless all five are running
  // together.
  f.producer->together = 5;
  const std::vector<models::Tariff> tariffs = {
      {.ID = "bad1"}, {.ID = "good1"}, {.ID = "bad2"}, {.ID = "good2"}, {.ID = "bad3"}};
  const auto errors = f.service.SendMany(core::Context::Background(), "u1", tariffs);
  EXPECT_EQ(f.producer->calls, 5);
  EXPECT_EQ(f.producer->running, 0);  // every task ended before the list was given
  EXPECT_EQ(f.producer->most_running, 5);
  std::vector<std::string> texts;
  for (const auto& error : errors) texts.push_back(error.Text());
  // Parallel tasks can fail in any order, so the texts are sorted before they are compared.
  std::ranges::sort(texts);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"failed to send tariff: bad1", "failed to send tariff: bad2",
                                      "failed to send tariff: bad3"}));
}

TEST(TariffBrokerServiceTest, ReadGivesTheConsumersPrivileges) {
  Fixture f;
  // Without argument matchers any arguments are accepted, and WillOnce requires exactly one call.
  EXPECT_CALL(*f.consumer, FetchPrivileges)
      .WillOnce(::testing::Return(std::vector{models::Privilege{.PrivilegeID = "p"}}));
  const auto privileges = f.service.Read(core::Context::Background());
  ASSERT_EQ(privileges.size(), 1u);
  EXPECT_EQ(privileges[0].PrivilegeID, "p");
}

// Each service build supplies one more dependency than the one before, so the message shows which
// check comes first: logger, then consumer, then producer.
TEST(TariffBrokerServiceTest, RefusesToBuildWithoutADependencyInOrder) {
  testing::LockedLog log;
  auto consumer = std::make_shared<testing::MockTariffConsumer>();
  auto producer = std::make_shared<ScriptedProducer>();
  // Returns the exception's text, or "built" when nothing was thrown, so an unexpected success
  // shows as a text mismatch. Other exception types pass through and fail the test.
  const auto refusal = [](auto build) -> std::string {
    try {
      build();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "built";
  };
  EXPECT_EQ(refusal([&] { TariffBrokerServiceImpl(nullptr, nullptr, nullptr); }),
            "logger is nil on <NewTariffBrokerService>");
  EXPECT_EQ(refusal([&] { TariffBrokerServiceImpl(log.Logger(), nullptr, nullptr); }),
            "Consumer is nil on <NewTariffBrokerService>");
  EXPECT_EQ(refusal([&] { TariffBrokerServiceImpl(log.Logger(), consumer, nullptr); }),
            "Producer is nil on <NewTariffBrokerService>");
  EXPECT_EQ(refusal([&] { KafkaTariffProducer(log.Logger(), nullptr, ""); }),
            "Kafka client is nil on <NewTariffProducer>");
  EXPECT_EQ(refusal([&] { KafkaTariffConsumer(nullptr, nullptr); }),
            "logger is nil on <NewTariffConsumer>");
}

}  // namespace
}  // namespace customer::broker
