#include "core/context.h"

#include <gtest/gtest.h>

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

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  ctx.Wait();
  canceller.join();
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace customer::core
