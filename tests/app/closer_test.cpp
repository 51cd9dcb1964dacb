#include "app/closer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/logger.h"

namespace customer::app {
namespace {

using namespace std::chrono_literals;

class CloserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetPlainLogSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { core::SetPlainLogSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(CloserTest, RunsInOrderAndPrintsFailuresWithTheirPosition) {
  Closer closer;
  std::vector<int> order;
  closer.Add([&](const core::Context&) -> core::Status {
    order.push_back(0);
    return core::Fail("disconnect failed", core::ErrInternalError);
  });
  closer.Add(Closer::Wrap([&] { order.push_back(1); }));
  closer.Add([&](const core::Context&) -> core::Status {
    order.push_back(2);
    throw std::runtime_error("stop blew up");
  });
  closer.Add(Closer::Wrap([&] { order.push_back(3); }));

  auto ctx = core::Context::WithTimeout(core::Context::Background(), 5s);
  ASSERT_TRUE(closer.Close(ctx));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("[! (0)] disconnect failed")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[! (2)] stop blew up")) << lines[1];
}

TEST_F(CloserTest, DeadlineEndsCloseWhileTheWorkerGoesOn) {
  // Everything the worker touches is owned by the steps themselves, since the worker may
  // outlive both the closer and this test's locals.
  auto release = std::make_shared<std::promise<void>>();
  auto second_ran = std::make_shared<std::promise<void>>();
  auto ran = second_ran->get_future();
  auto closer = std::make_unique<Closer>();
  closer->Add(Closer::Wrap([released = release->get_future().share()] { released.wait(); }));
  closer->Add(Closer::Wrap([second_ran] { second_ran->set_value(); }));

  auto ctx = core::Context::WithTimeout(core::Context::Background(), 100ms);
  auto closed = closer->Close(ctx);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "shutdown cancelled: context deadline exceeded");
  // The closer may go away; its worker still finishes the remaining steps.
  closer.reset();
  release->set_value();
  EXPECT_EQ(ran.wait_for(30s), std::future_status::ready);
}

// Once Close has returned, the worker holds nothing: what the steps captured is released by
// the closer's owner, not by a thread that may still be running during process exit.
TEST_F(CloserTest, WorkerReleasesTheStepsBeforeCloseReturns) {
  struct Sentinel {
    std::shared_ptr<std::atomic<int>> alive;
    explicit Sentinel(std::shared_ptr<std::atomic<int>> counter) : alive(std::move(counter)) {
      ++*alive;
    }
    Sentinel(const Sentinel& other) : alive(other.alive) { ++*alive; }
    ~Sentinel() { --*alive; }
  };
  auto alive = std::make_shared<std::atomic<int>>(0);
  auto closer = std::make_unique<Closer>();
  closer->Add(Closer::Wrap([sentinel = Sentinel(alive)] {}));
  auto ctx = core::Context::WithTimeout(core::Context::Background(), 5s);
  ASSERT_TRUE(closer->Close(ctx));
  closer.reset();
  EXPECT_EQ(alive->load(), 0);
}

}  // namespace
}  // namespace customer::app
