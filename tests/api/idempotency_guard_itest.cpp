// The idempotency guard of the REST layer over the real key store: a handler that counts its
// runs stands for the operation, so every case says how often the operation really ran.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <thread>
#include <vector>

#include "api/rest/idempotency.h"
#include "support/mongo_fixture.h"

namespace customer::api::rest {
namespace {

using namespace std::chrono_literals;
using testing::MongoFixture;

// Without a key argument the request carries key-1. An empty optional leaves the header out,
// whereas an empty string sends the header with an empty value; the guard treats these two
// differently.
http::Request Call(std::string_view user, std::string body,
                   std::optional<std::string> key = std::string("key-1")) {
  http::Request request("POST", "/cart/pay");
  request.SetIdentity(http::Identity{.user_id = std::string(user)});
  if (key) request.AddHeader("Idempotency-Key", *key);
  request.SetBody(std::move(body));
  return request;
}

// The handlers count into runs_, and the guard decides whether they are reached, so each test
// compares the answers with that counter.
class IdempotencyGuardTest : public MongoFixture {
 protected:
  // The base SetUp has to be called by hand, as this override replaces it, and it comes first so
  // that the database is ready before the store is built on it.
  void SetUp() override {
    MongoFixture::SetUp();
    storage::IdempotencyStoreDeps deps;
    deps.Logger = log_.Logger();
    deps.MongoDB = db_.GetCollection(storage::kIdempotencyKeysCollection);
    guard_ = std::make_shared<IdempotencyGuard>(log_.Logger(), storage::NewIdempotencyStore(deps));
  }

  // An operation answering `status` with a body that tells its runs apart.
  http::Handler Counting(int status) {
    return [this, status](http::Request&) -> http::HandlerResult {
      // The number taken here goes into the body: the first run answers {"run":1}, the second
      // {"run":2}. A replayed answer can be recognised because it repeats the number of the first
      // run.
      const int run = ++runs_;
      return http::Response::JSON(status, boost::json::object{{"run", run}});
    };
  }

  // The operation name is fixed, so requests within a test differ only by user, key and body. A
  // missing result is reported as a failure, and the default response lets the test go on without
  // reading a value that is not there.
  http::Response Run(http::Request request, const http::Handler& handler) {
    auto result = guard_->Run(request, "PayCart", handler);
    EXPECT_TRUE(result.has_value());
    return result.value_or(http::Response{});
  }

  std::shared_ptr<IdempotencyGuard> guard_;
  // Atomic because the concurrent tests run handlers on several threads.
  std::atomic<int> runs_{0};
};

TEST(IdempotencyKeyTest, KeysAreOneTo255PrintableASCIICharacters) {
  struct Case {
    const char* name;
    std::string key;
    bool valid;
  };
  // The cases mark both edges of each limit: 255 characters pass and 256 do not; space and tilde
  // pass, while tab below them and delete above them do not. The key with a nul is built with an
  // explicit length, since a plain literal would end at the nul and become the valid key "a".
  const std::vector<Case> cases = {
      {"one character", "a", true},
      {"255 characters", std::string(255, 'k'), true},
      {"every printable", " !\"#$%&'()*+,-./0123456789:;<=>?@AZ[\\]^_`az{|}~", true},
      {"uuid", "8c0a0f7e-4c8b-4e77-9f2b-0d1f5c7c2a11", true},
      {"empty", "", false},
      {"256 characters", std::string(256, 'k'), false},
      {"tab", "a\tb", false},
      {"delete", "a\x7f", false},
      {"non-ascii", "ключ", false},
      {"nul", std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidIdempotencyKey(c.key), c.valid) << c.name;
}

TEST(IdempotencyKeyTest, BodiesAreTheSameOnlyByteForByte) {
  EXPECT_EQ(BodyHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(BodyHash(R"({"a":1})"), BodyHash(R"({"a":1})"));
  // One space is enough for another hash, though both texts are the same JSON. A client that
  // repeats a request must send the same bytes, not merely an equal document.
  EXPECT_NE(BodyHash(R"({"a":1})"), BodyHash(R"({"a": 1})"));
}

TEST_F(IdempotencyGuardTest, InvalidKeysAreRefusedWithoutRunning) {
  for (const std::string key : {std::string(), std::string(256, 'k'), std::string("a\tb")}) {
    const auto answer = Run(Call("user-1", "", key), Counting(200));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(boost::json::parse(answer.body).at("message"),
              "Idempotency-Key must be 1 to 255 printable ASCII characters");
  }
  // The counter is read after all three keys, so it shows that none of them got as far as the
  // handler.
  EXPECT_EQ(runs_.load(), 0);
}

TEST_F(IdempotencyGuardTest, WithoutAKeyEveryRequestRuns) {
  (void)Run(Call("user-1", "", std::nullopt), Counting(200));
  (void)Run(Call("user-1", "", std::nullopt), Counting(200));
  // With no key there is nothing to match a repeat by, so two identical requests are two runs.
  EXPECT_EQ(runs_.load(), 2);
}

// Which first answers a repeat gets again, and which free the key for a fresh run.
TEST_F(IdempotencyGuardTest, TwoHundredsAndRefusalsAreReplayedFailuresRunAgain) {
  struct Case {
    int status;
    bool kept;
  };
  const std::vector<Case> cases = {{200, true},  {400, true},  {402, true},  {404, true},
                                   {409, false}, {429, false}, {500, false}, {503, false}};
  for (const auto& c : cases) {
    // The counter outlives a turn of the loop, so it starts again from zero for each status.
    runs_ = 0;
    // Each status has its own key, otherwise the answer stored for an earlier case would be
    // replayed to the next one.
    const std::string key = "status-" + std::to_string(c.status);
    const auto first = Run(Call("user-1", "", key), Counting(c.status));
    // The repeat brings a handler that answers 200. After a stored 404 it must still get 404;
    // after a 500, whose key was freed, the handler runs and its 200 comes back.
    const auto repeat = Run(Call("user-1", "", key), Counting(200));
    EXPECT_EQ(first.status, c.status);
    if (c.kept) {
      EXPECT_EQ(runs_.load(), 1) << c.status;
      EXPECT_EQ(repeat.status, c.status);
      EXPECT_EQ(repeat.body, first.body);
      EXPECT_EQ(repeat.content_type, first.content_type);
    } else {
      EXPECT_EQ(runs_.load(), 2) << c.status;
      EXPECT_EQ(repeat.status, 200);
    }
  }
}

TEST_F(IdempotencyGuardTest, ARepeatWithAnotherBodyIsRefusedWith422) {
  // The first request ties the key to its body. The second has the same user and key but another
  // amount, so it is neither run nor given the stored answer.
  const auto first = Run(Call("user-1", R"({"amount":100})"), Counting(200));
  const auto other = Run(Call("user-1", R"({"amount":900})"), Counting(200));
  EXPECT_EQ(other.status, 422);
  EXPECT_EQ(boost::json::parse(other.body),
            (boost::json::value{
                {"statusCode", 422},
                {"message", "Idempotency-Key has already been used with another request body"}}));
  EXPECT_EQ(runs_.load(), 1);
  // Another user's request with the same key is a request of its own.
  EXPECT_EQ(Run(Call("user-2", R"({"amount":900})"), Counting(200)).status, 200);
  EXPECT_EQ(runs_.load(), 2);
}

TEST_F(IdempotencyGuardTest, ARepeatWhileTheFirstRunsIsRefusedWith409) {
  std::promise<void> entered;
  std::promise<void> release;
  // A shared future can be copied into the lambda, and the lambda stays copyable; a plain future
  // could only be moved.
  auto release_future = release.get_future().share();
  http::Handler blocking = [&, release_future](http::Request&) -> http::HandlerResult {
    ++runs_;
    // A promise can be set only once, so this handler must not run a second time.
    entered.set_value();
    release_future.wait();
    return http::Response::JSON(200, boost::json::object{{"run", 1}});
  };
  // The async policy forces a thread of its own. A deferred call would start only at get(), and
  // the wait below would never see the handler entered.
  auto first = std::async(std::launch::async, [&] { return Run(Call("user-1", ""), blocking); });
  // Once the handler has been entered, the first request is surely in progress, so the 409 below
  // does not depend on timing.
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

  const auto during = Run(Call("user-1", ""), Counting(200));
  EXPECT_EQ(during.status, 409);
  EXPECT_EQ(boost::json::parse(during.body).at("message"),
            "a request with this Idempotency-Key is still being processed");

  // The first request is let go and its answer collected before the next repeat, which then finds
  // a finished operation and gets the stored body.
  release.set_value();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  const auto first_answer = first.get();
  const auto after = Run(Call("user-1", ""), Counting(200));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, first_answer.body);
  EXPECT_EQ(runs_.load(), 1);
}

TEST_F(IdempotencyGuardTest, AnOperationThatThrowsReleasesItsKey) {
  http::Handler throwing = [](http::Request&) -> http::HandlerResult {
    throw std::runtime_error("boom");
  };
  // The guard is called directly here, because the exception has to pass through it to the caller.
  http::Request request = Call("user-1", "");
  EXPECT_THROW((void)guard_->Run(request, "PayCart", throwing), std::runtime_error);
  EXPECT_EQ(Run(Call("user-1", ""), Counting(200)).status, 200);
  // The throwing handler does not count itself, so the one run is that of the repeat: the key was
  // free again.
  EXPECT_EQ(runs_.load(), 1);
}

// Concurrent repeats of one key, several rounds: the operation runs once per key, and every
// other caller gets the first answer or a 409.
TEST_F(IdempotencyGuardTest, ConcurrentRepeatsRunTheOperationOnce) {
  constexpr int kRounds = 5;
  constexpr int kCallers = 8;
  for (int round = 0; round < kRounds; ++round) {
    runs_ = 0;
    const std::string key = "race-" + std::to_string(round);
    // The key and the barrier are captured by reference. They are declared before the futures and
    // so destroyed after them, and a future from std::async waits for its thread, so no thread
    // outlives them.
    std::barrier start(kCallers);
    std::vector<std::future<http::Response>> answers;
    for (int i = 0; i < kCallers; ++i) {
      answers.push_back(std::async(std::launch::async, [&] {
        // All eight threads wait here and leave together, which makes their requests overlap as
        // far as possible.
        start.arrive_and_wait();
        return Run(Call("user-1", "{}", key), Counting(200));
      }));
    }
    std::string first_body;
    for (auto& answer : answers) {
      const auto response = answer.get();
      if (response.status == 200) {
        // Whichever 200 is read first sets the body that the others must repeat; a second run
        // would show up as {"run":2}.
        if (first_body.empty()) first_body = response.body;
        EXPECT_EQ(response.body, first_body) << "round " << round;
      } else {
        EXPECT_EQ(response.status, 409) << "round " << round;
      }
    }
    // Each get() above has waited for its caller, so the count is final when it is read.
    EXPECT_EQ(runs_.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace customer::api::rest
