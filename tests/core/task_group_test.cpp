/*
 * Checks how a TaskGroup runs background tasks, counts them and waits for them under a deadline.
 * Several tests hold a task on a shared future, look at the group while that task cannot end, then
 * set the promise and wait. The order matters: anything said about a running task has to be
 * checked before the release, and anything about final counts after Wait has succeeded. The last
 * test reads the same life cycle through the metrics the group reports to.
 */
#include "core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "support/metrics_text.h"

namespace customer::core {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, WaitReturnsOnlyAfterEveryTaskEnded) {
  TaskGroup group;
  std::promise<void> release;
  // A shared future is copied into each task, so one set_value lets all three go at once.
  auto released = release.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    group.Go([released, &done](const Context&) -> Status {
      released.wait();
      // Counted before the task returns, so a task the group sees as ended has already been added.
      ++done;
      return {};
    });
  }
  // No task can get past its wait yet, so the count is exactly 3 and not a matter of timing.
  EXPECT_EQ(group.Running(), 3u);
  // What the waiter saw the moment Wait returned: a Wait that returned before the tasks
  // ended shows as fewer than 3 done. The release follows the waiter's start.
  std::latch waiter_started(1);
  auto waiting = std::async(std::launch::async, [&] {
    waiter_started.count_down();
    auto waited = group.Wait(Context::WithTimeout(Context::Background(), 10s));
    return std::pair{waited.has_value(), done.load()};
  });
  waiter_started.wait();
  release.set_value();
  const auto [waited, done_at_return] = waiting.get();
  EXPECT_TRUE(waited);
  EXPECT_EQ(done_at_return, 3);
  EXPECT_EQ(group.Running(), 0u);
}

TEST(TaskGroupTest, WaitPastItsDeadlineSaysHowManyStillRun) {
  TaskGroup group;
  // Declared after the group and so destroyed before it: if the ASSERT below returns early, the
  // abandoned promise makes the future ready and the blocked task can still end.
  std::promise<void> release;
  auto released = release.get_future().share();
  group.Go([released](const Context&) -> Status {
    released.wait();
    return {};
  });
  // The task is released only further down, so this wait can end only by its 20 ms deadline.
  auto waited = group.Wait(Context::WithTimeout(Context::Background(), 20ms));
  ASSERT_FALSE(waited.has_value());
  EXPECT_NE(waited.error().Text().find("1 background task(s) still running"), std::string::npos)
      << waited.error().Text();
  release.set_value();
  EXPECT_TRUE(group.Wait(Context::WithTimeout(Context::Background(), 10s)).has_value());
}

TEST(TaskGroupTest, BeyondTheLimitTheCallerRunsTheTask) {
  // With MaxRunning at 1, the blocked first task takes the only slot and the second Go finds the
  // group full.
  TaskGroup group(TaskGroupSettings{.MaxRunning = 1, .TaskTimeout = 10s});
  std::promise<void> release;
  auto released = release.get_future().share();
  group.Go([released](const Context&) -> Status {
    released.wait();
    return {};
  });
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  group.Go([&ran_on](const Context&) -> Status {
    ran_on = std::this_thread::get_id();
    return {};
  });
  // Read right after Go with no wait in between: a task run by the caller has ended by the time Go
  // returns.
  EXPECT_EQ(ran_on, caller);
  release.set_value();
  EXPECT_TRUE(group.Wait(Context::WithTimeout(Context::Background(), 10s)).has_value());
}

TEST(TaskGroupTest, ATaskGetsAContextOfItsOwnWithTheConfiguredTimeout) {
  TaskGroup group(TaskGroupSettings{.MaxRunning = 4, .TaskTimeout = 30ms});
  std::promise<bool> ended;
  group.Go([&ended](const Context& ctx) -> Status {
    // The task's context should end after 30 ms, well inside the 5 s, so true means the timeout
    // came from the group's settings and not from the caller.
    ended.set_value(ctx.WaitFor(5s));
    return {};
  });
  EXPECT_TRUE(ended.get_future().get());
  EXPECT_TRUE(group.Wait(Context::WithTimeout(Context::Background(), 10s)).has_value());
}

TEST(TaskGroupTest, AThrowingTaskStillCountsAsEnded) {
  TaskGroup group;
  // An exception leaving a thread's function would end the process, and a task not counted as
  // ended would keep Wait busy until its 10 s deadline.
  group.Go([](const Context&) -> Status { throw std::runtime_error("fault"); });
  EXPECT_TRUE(group.Wait(Context::WithTimeout(Context::Background(), 10s)).has_value());
  EXPECT_EQ(group.Running(), 0u);
}

// A write that could not store its record (an error or a throw) is counted as failed; the
// pending gauge follows the tasks still running.
TEST(TaskGroupTest, PendingAndFailedWritesAreCounted) {
  const auto metrics = std::make_shared<Metrics>();
  // Serializes the metrics anew on each call; -1 stands for a sample that is absent, which keeps
  // it apart from a real 0.
  const auto sample = [&metrics](std::string_view name) {
    return testing::Sample(testing::ParseSamples(metrics->Serialize()), name).value_or(-1);
  };
  TaskGroup group(TaskGroupSettings{}, metrics);
  std::promise<void> release;
  auto released = release.get_future().share();
  group.Go([released](const Context&) -> Status {
    released.wait();
    return {};
  });
  EXPECT_EQ(sample("customer_background_writes_pending"), 1);
  // Of the four tasks, the returned error and the throw make the 2 failures expected below; the
  // released task and the empty Status add none.
  group.Go([](const Context&) -> Status { return Fail("store failed", ErrInternalError); });
  group.Go([](const Context&) -> Status { throw std::runtime_error("fault"); });
  group.Go([](const Context&) -> Status { return {}; });
  release.set_value();
  ASSERT_TRUE(group.Wait(Context::WithTimeout(Context::Background(), 10s)).has_value());
  EXPECT_EQ(sample("customer_background_writes_pending"), 0);
  EXPECT_EQ(sample("customer_background_writes_failed_total"), 2);
}

}  // namespace
}  // namespace customer::core
