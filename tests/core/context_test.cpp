#include "core/context.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

namespace customer::core {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancellingAParentEndsItsChildrenButNotTheOtherWayRound) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithTimeout(parent, 1h);
  auto grandchild = Context::WithCancel(child);
  grandchild.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  EXPECT_EQ(child.Err(), kContextCanceled);
  // A child made after the parent ended starts out ended.
  EXPECT_TRUE(Context::WithCancel(parent).Done());
}

TEST(ContextTest, DeadlineIsTheNearestOfOwnAndInherited) {
  auto parent = Context::WithTimeout(Context::Background(), 50ms);
  auto child = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Remaining().has_value());
  EXPECT_LE(*child.Remaining(), 50ms);
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_EQ(child.Err(), kDeadlineExceeded);
  EXPECT_EQ(child.Remaining(), 0ms);
  EXPECT_FALSE(Context::Background().Remaining().has_value());
}

// The waiter and the canceller meet at a latch and then race: whichever of Wait and Cancel
// comes first, Wait must return (a lost wake-up would leave the waiter hanging, which the
// bound on the future turns into a failure).
TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  for (int round = 0; round < 50; ++round) {
    auto ctx = Context::WithCancel(Context::Background());
    std::latch start(2);
    auto waiting = std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      ctx.Wait();
    });
    std::thread canceller([&] {
      start.arrive_and_wait();
      ctx.Cancel();
    });
    canceller.join();
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(ctx.Done());
  }
}

}  // namespace
}  // namespace customer::core
