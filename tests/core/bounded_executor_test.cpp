/*
 * Drives BoundedExecutor, whose constructor takes a thread count and a queue length, through a
 * full queue, an orderly stop, a stop whose time is up, and two jobs in parallel. A Holder
 * occupies the only thread, so that later jobs stay queued until the test releases it. Promises
 * and futures fix the order of events between the test and the worker, and so no test relies on
 * sleeping for a guessed time.
 */
#include "core/bounded_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "support/wait.h"

namespace customer::core {
namespace {

using namespace std::chrono_literals;

// A job that holds its thread until released, or until its context ends.
struct Holder {
  // Set once per run; a promise takes one value only, so a Holder's job can be submitted just
  // once.
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> saw_end = false;

  // The job keeps a pointer to this Holder, which must therefore stay alive until the job returns.
  // Polling every 5 ms lets one loop notice both the release and the end of the context.
  BoundedExecutor::Job Job() {
    return [this](const Context& ctx) {
      started.set_value();
      while (released.wait_for(5ms) != std::future_status::ready) {
        if (ctx.Done()) {
          saw_end = true;
          return;
        }
      }
    };
  }
};

TEST(BoundedExecutorTest, AFullQueueRefusesAtOnceAndTakesAgainOnceItDrains) {
  BoundedExecutor executor(1, 1);
  Holder busy;
  ASSERT_TRUE(executor.TrySubmit(busy.Job()));
  // Until the worker has taken the first job, that job could still fill the single queue place,
  // and the next submit would be refused.
  busy.started.get_future().wait();
  std::promise<void> queued_ran;
  ASSERT_TRUE(executor.TrySubmit([&](const Context&) { queued_ran.set_value(); }));
  EXPECT_EQ(executor.Queued(), 1u);
  EXPECT_FALSE(executor.TrySubmit([](const Context&) { ADD_FAILURE() << "a refused job ran"; }));

  busy.release.set_value();
  // Once the queued job has run, its place is free, so the next submit must succeed.
  queued_ran.get_future().wait();
  std::promise<void> later;
  EXPECT_TRUE(executor.TrySubmit([&](const Context&) { later.set_value(); }));
  later.get_future().wait();
  EXPECT_TRUE(executor.Stop(Context::WithTimeout(Context::Background(), 5s)));
}

TEST(BoundedExecutorTest, AQueueOfNoneRefusesEveryJob) {
  BoundedExecutor executor(1, 0);
  EXPECT_FALSE(executor.TrySubmit([](const Context&) { ADD_FAILURE() << "a refused job ran"; }));
}

TEST(BoundedExecutorTest, StopRunsWhatIsQueuedWithinItsTimeThenRefuses) {
  BoundedExecutor executor(1, 8);
  Holder busy;
  ASSERT_TRUE(executor.TrySubmit(busy.Job()));
  busy.started.get_future().wait();
  std::atomic<int> ran = 0;
  std::atomic<int> ended = 0;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(executor.TrySubmit([&](const Context& ctx) {
      ++ran;
      if (ctx.Done()) ++ended;
    }));
  }
  // Stop waits for the held job, so it runs on a thread of its own while this one does the
  // releasing.
  auto stopped = std::async(std::launch::async, [&] {
    return executor.Stop(Context::WithTimeout(Context::Background(), 10s));
  });
  busy.release.set_value();
  ASSERT_TRUE(stopped.get());
  EXPECT_EQ(ran, 4);
  EXPECT_EQ(ended, 0) << "a job that ran within the stop's time saw its context ended";
  EXPECT_FALSE(executor.TrySubmit([](const Context&) { ADD_FAILURE() << "ran after the stop"; }));
}

// Past the stop's time the running job sees its context end, and what was still queued runs at
// once with its context already ended (its cue to leave the work to someone else).
TEST(BoundedExecutorTest, AtTheEndOfTheStopsTimeWhatIsLeftSeesItsContextEnded) {
  BoundedExecutor executor(1, 8);
  Holder busy;
  ASSERT_TRUE(executor.TrySubmit(busy.Job()));
  busy.started.get_future().wait();
  std::atomic<int> queued_ended = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(executor.TrySubmit([&](const Context& ctx) {
      if (ctx.Done()) ++queued_ended;
    }));
  }
  // A context cancelled beforehand acts as a stop whose time has already run out, with no real
  // waiting.
  const auto give_up = Context::WithCancel(Context::Background());
  give_up.Cancel();
  // Stop still returns true here, since all four jobs came to an end, if an early one.
  EXPECT_TRUE(executor.Stop(give_up));
  EXPECT_TRUE(busy.saw_end);
  EXPECT_EQ(queued_ended, 3);
  busy.release.set_value();
}

// Each job waits for the other to start: with one thread at work they would never meet.
TEST(BoundedExecutorTest, JobsRunOnSeveralThreadsAtOnce) {
  BoundedExecutor executor(2, 4);
  std::latch both(2);
  std::promise<bool> a;
  std::promise<bool> b;
  const auto meet = [&both](std::promise<bool>& met) {
    return [&both, &met](const Context&) {
      // The latch has no wait with a time limit, so it is polled; a lone thread then gives false
      // after 30 s instead of hanging.
      both.count_down();
      met.set_value(testing::WaitFor([&both] { return both.try_wait(); }, 30s, 1ms));
    };
  };
  ASSERT_TRUE(executor.TrySubmit(meet(a)));
  ASSERT_TRUE(executor.TrySubmit(meet(b)));
  EXPECT_TRUE(a.get_future().get());
  EXPECT_TRUE(b.get_future().get());
}

}  // namespace
}  // namespace customer::core
