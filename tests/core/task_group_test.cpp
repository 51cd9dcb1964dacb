#include "core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace customer::core {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, WaitReturnsOnlyAfterEveryTaskEnded) {
  TaskGroup group;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    group.Go([released, &done](const Context&) {
      released.wait();
      ++done;
    });
  }
  EXPECT_EQ(group.Running(), 3u);
  auto waiting = std::async(std::launch::async, [&] {
    return group.Wait(Context::WithTimeout(Context::Background(), 10s));
  });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(waiting.get().has_value());
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(group.Running(), 0u);
}

TEST(TaskGroupTest, WaitPastItsDeadlineSaysHowManyStillRun) {
  TaskGroup group;
  std::promise<void> release;
  auto released = release.get_future().share();
  group.Go([released](const Context&) { released.wait(); });
  auto waited = group.Wait(Context::WithTimeout(Context::Background(), 20ms));
  ASSERT_FALSE(waited.has_value());
  EXPECT_NE(waited.error().Text().find("1 background task(s) still running"), std::string::npos)
      << waited.error().Text();
  release.set_value();
  EXPECT_TRUE(group.Wait(Context::WithTimeout(Context::Background(), 10s)).has_value());
}

TEST(TaskGroupTest, BeyondTheLimitTheCallerRunsTheTask) {
  TaskGroup group(TaskGroupSettings{.MaxRunning = 1, .TaskTimeout = 10s});
  std::promise<void> release;
  auto released = release.get_future().share();
  group.Go([released](const Context&) { released.wait(); });
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  group.Go([&ran_on](const Context&) { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, caller);
  release.set_value();
  EXPECT_TRUE(group.Wait(Context::WithTimeout(Context::Background(), 10s)).has_value());
}

TEST(TaskGroupTest, ATaskGetsAContextOfItsOwnWithTheConfiguredTimeout) {
  TaskGroup group(TaskGroupSettings{.MaxRunning = 4, .TaskTimeout = 30ms});
  std::promise<bool> ended;
  group.Go([&ended](const Context& ctx) { ended.set_value(ctx.WaitFor(5s)); });
  EXPECT_TRUE(ended.get_future().get());
  EXPECT_TRUE(group.Wait(Context::WithTimeout(Context::Background(), 10s)).has_value());
}

TEST(TaskGroupTest, AThrowingTaskStillCountsAsEnded) {
  TaskGroup group;
  group.Go([](const Context&) { throw std::runtime_error("fault"); });
  EXPECT_TRUE(group.Wait(Context::WithTimeout(Context::Background(), 10s)).has_value());
  EXPECT_EQ(group.Running(), 0u);
}

}  // namespace
}  // namespace customer::core
