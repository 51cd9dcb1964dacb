#include "app/closer.h"

#include <gtest/gtest.h>

#include <atomic>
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
  auto closer = std::make_unique<Closer>();
  std::atomic<bool> release{false};
  std::atomic<bool> second_ran{false};
  closer->Add(Closer::Wrap([&] {
    while (!release) std::this_thread::sleep_for(5ms);
  }));
  closer->Add(Closer::Wrap([&] { second_ran = true; }));

  auto ctx = core::Context::WithTimeout(core::Context::Background(), 100ms);
  auto closed = closer->Close(ctx);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "shutdown cancelled: context deadline exceeded");
  // The closer may go away; its worker still finishes the remaining steps.
  closer.reset();
  release = true;
  for (int i = 0; i < 400 && !second_ran; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(second_ran);
}

}  // namespace
}  // namespace customer::app
