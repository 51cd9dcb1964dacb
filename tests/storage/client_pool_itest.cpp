// The database client's bounds against the test server: a request never waits for a pooled
// client past its deadline, an operation on a server that stopped answering ends within the
// socket timeout, and writes ask a majority to acknowledge them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/detail/driver.h"
#include "storage/errors.h"
#include "storage/mongo.h"
#include "support/test_env.h"

namespace customer::storage {
namespace {

using namespace std::chrono_literals;

// The pool size and the socket timeout stay at Configuration's defaults, so a test that depends on
// either sets it itself.
Configuration TestServer() {
  Configuration config;
  config.Host = testing::TestMongoHost();
  config.Port = testing::TestMongoPort();
  config.DatabaseName = testing::UniqueName("pool");
  return config;
}

// Throws instead of using a fatal assertion because those need a function that returns void;
// GoogleTest reports an exception out of a test or SetUp as a failure.
Database MustConnect(const Configuration& config) {
  auto db = Connect(core::Context::Background(), ConnectDeps{config, 20s});
  if (!db) throw std::runtime_error("cannot connect: " + db.error().Text());
  return *db;
}

// Runs `op` on a thread of its own and gives its result if it ends within `limit`; a test
// that would otherwise hang fails instead. The thread is left behind when it does not end.
template <typename Op>
std::optional<core::Status> WithinLimit(std::chrono::seconds limit, Op op) {
  // The promise is shared with the thread because this call may return first; a local one would be
  // gone when the late thread sets its value.
  auto promise = std::make_shared<std::promise<core::Status>>();
  auto future = promise->get_future();
  // `op` moves into the thread and may still run after the test has ended, so it must own what it
  // uses; the callers here capture their Database by value.
  std::thread([promise, op = std::move(op)]() mutable { promise->set_value(op()); }).detach();
  // A future taken from a promise does not block in its destructor, unlike one from std::async, so
  // giving up here returns at once.
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

class ClientPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = TestServer();
    // With one client in the pool, a single held lease exhausts it.
    config.MaxPoolSize = 1;
    db_ = MustConnect(config);
  }
  // A lease held by a test body is destroyed before this runs, so the drop does not meet an
  // exhausted pool. Its result is ignored: a failed cleanup fails no test.
  void TearDown() override { (void)db_.Drop(core::Context::Background()); }

  Database db_;
};

TEST_F(ClientPoolTest, ABorrowedPoolFailsAnotherOperationAtItsDeadlineWithAClearText) {
  auto held = detail::Lease::Acquire(core::Context::Background(), db_.GetCollection("c").Pool());
  ASSERT_TRUE(held.has_value()) << held.error().Text();

  const auto result = WithinLimit(30s, [db = db_] {
    return db.Ping(core::Context::WithTimeout(core::Context::Background(), 300ms));
  });
  ASSERT_TRUE(result.has_value()) << "the operation still waits for a client past its deadline";
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().Text(),
            "no database connection came free before the request's deadline (all 1 in use)");
  EXPECT_TRUE(result->error().Is(ErrTimeout));
}

TEST_F(ClientPoolTest, AHangUpEndsTheWaitForAClient) {
  auto held = detail::Lease::Acquire(core::Context::Background(), db_.GetCollection("c").Pool());
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  const auto ctx = core::Context::WithCancel(core::Context::Background());
  // The task gets a copy of the context, yet the Cancel below must reach it: the copies share one
  // cancellation state.
  auto waiting = std::async(std::launch::async, [db = db_, ctx] { return db.Ping(ctx); });
  ctx.Cancel();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  const auto result = waiting.get();
  ASSERT_FALSE(result.has_value());
  // Cancelled before or during its wait for a client, it ends either way.
  EXPECT_TRUE(result.error().Text().ends_with("context canceled")) << result.error().Text();
}

TEST_F(ClientPoolTest, AWaitingOperationTakesTheClientOnceItComesBack) {
  std::optional<detail::Lease> held;
  {
    auto lease = detail::Lease::Acquire(core::Context::Background(), db_.GetCollection("c").Pool());
    ASSERT_TRUE(lease.has_value()) << lease.error().Text();
    held.emplace(std::move(*lease));
  }
  std::promise<void> started;
  auto waiting = std::async(std::launch::async, [&, db = db_] {
    // Signals only that the thread runs, not that Ping is already waiting; the ping has to succeed
    // whether the client comes back before or during its wait.
    started.set_value();
    // The 60s deadline lies beyond the 30s wait below, so it cannot be what ends the ping there,
    // yet it bounds the future's destructor, which waits for the task.
    return db.Ping(core::Context::WithTimeout(core::Context::Background(), 60s));
  });
  started.get_future().wait();
  held.reset();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  const auto result = waiting.get();
  EXPECT_TRUE(result.has_value()) << result.error().Text();
}

TEST_F(ClientPoolTest, WritesAskAMajorityToAcknowledgeThem) {
  {
    // The lease must end with this block: InsertOne below needs the only client and its context
    // has no deadline, so a lease still held would leave it waiting.
    auto lease = detail::Lease::Acquire(core::Context::Background(), db_.GetCollection("c").Pool());
    ASSERT_TRUE(lease.has_value()) << lease.error().Text();
    const mongoc_write_concern_t* concern = mongoc_client_get_write_concern(lease->client());
    ASSERT_NE(concern, nullptr);
    EXPECT_TRUE(mongoc_write_concern_get_wmajority(concern));
    EXPECT_GT(mongoc_write_concern_get_wtimeout_int64(concern), 0);
  }

  // The test server takes writes under that concern.
  detail::Bson doc;
  doc.Str("k", "v");
  const auto inserted = detail::InsertOne(core::Context::Background(), db_.GetCollection("c"), doc);
  EXPECT_TRUE(inserted.has_value()) << inserted.error().Text();
}

// A TCP relay to the test server that can stop passing bytes on while keeping every
// connection open: a server that stalls, as a paused process or a cut-off network does.
class StallingRelay {
 public:
  StallingRelay(const std::string& host, int port) {
    upstream_.sin_family = AF_INET;
    upstream_.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &upstream_.sin_addr) != 1) {
      throw std::runtime_error("the relay needs an IPv4 test server, not " + host);
    }
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    // Port 0 from the zeroed `local` lets the system pick a free one; getsockname then reads back
    // which, for Port().
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      throw std::runtime_error("cannot open the relay");
    }
    port_ = ntohs(local.sin_port);
    threads_.emplace_back([this] { Accept(); });
  }

  ~StallingRelay() {
    {
      // Once stopping_ is set under the lock, Accept adds no more sockets or threads, so the join
      // and close loops below can walk both vectors without it.
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      stalled_ = false;
    }
    changed_.notify_all();
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    {
      const std::lock_guard lock(mutex_);
      for (int fd : sockets_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : threads_) thread.join();
    // Closed only after the joins, so no Pump can use a descriptor number that has been given out
    // again.
    for (int fd : sockets_) close(fd);
  }

  [[nodiscard]] int Port() const { return port_; }
  void Stall(bool stalled) {
    {
      const std::lock_guard lock(mutex_);
      stalled_ = stalled;
    }
    changed_.notify_all();
  }

 private:
  void Accept() {
    for (;;) {
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      const int server = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(server, reinterpret_cast<const sockaddr*>(&upstream_), sizeof upstream_) != 0) {
        close(client);
        close(server);
        continue;
      }
      // One lock covers the check and the registration: the destructor either finds both sockets
      // in the list or has them closed here.
      const std::lock_guard lock(mutex_);
      if (stopping_) {
        close(client);
        close(server);
        return;
      }
      sockets_.push_back(client);
      sockets_.push_back(server);
      threads_.emplace_back([this, client, server] { Pump(client, server); });
      threads_.emplace_back([this, client, server] { Pump(server, client); });
    }
  }

  // Bytes read while stalled are held until the stall ends.
  void Pump(int from, int to) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = read(from, buffer, sizeof buffer);
      if (n <= 0) break;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !stalled_ || stopping_; });
        if (stopping_) break;
      }
      if (write(to, buffer, static_cast<std::size_t>(n)) != n) break;
    }
    // Shutdown, not close, which is left to the destructor. It also ends the opposite Pump's read
    // on the same socket, so one side hanging up takes down both directions.
    shutdown(to, SHUT_RDWR);
  }

  sockaddr_in upstream_{};
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false;
  bool stopping_ = false;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
};

TEST(SocketTimeoutTest, AnOperationOnAStalledServerEndsWithinTheSocketTimeout) {
  auto relay = std::make_shared<StallingRelay>(testing::TestMongoHost(),
                                               std::stoi(testing::TestMongoPort()));
  auto config = TestServer();
  config.Port = std::to_string(relay->Port());
  config.SocketTimeoutMS = 500;
  const Database db = MustConnect(config);
  // Opens a connection through the relay first, so the stall hits a working connection and not the
  // start-up.
  ASSERT_TRUE(db.Ping(core::Context::Background()));

  relay->Stall(true);
  // No deadline of its own, so nothing but the socket timeout ends the wait for the reply.
  const auto result = WithinLimit(30s, [db] { return db.Ping(core::Context::Background()); });
  // Lifted before the checks, which may return early, so that an operation left behind can still
  // get its reply.
  relay->Stall(false);
  ASSERT_TRUE(result.has_value()) << "an operation waited past the socket timeout";
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().Is(ErrNetwork)) << result->error().Text();
  (void)db.Disconnect(core::Context::WithTimeout(core::Context::Background(), 10s));
}

}  // namespace
}  // namespace customer::storage
