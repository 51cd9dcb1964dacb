/*
 * Checks the shared code of the limit benchmarks in-process, then runs the built benchmark
 * programs as children. The in-process tests cover the loopback check, percentiles, the
 * interleaved measuring loop and option parsing. The child-process tests hold the programs to what
 * a runner can observe: the first output line, HTTP answers, exit status and standard error. Those
 * programs must be built beforehand, because the tests only look for them next to the service
 * binary.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "../../tools/bench/limits/common.h"
#include "http/http_test_client.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace customer::testing {
namespace {

using namespace std::chrono_literals;

// Derives the path from the service binary's folder, so the service and the limit programs must
// come from the same build tree. It does not check that the file exists; callers assert that first
// to get a clear message.
std::filesystem::path LimitProgram(const std::string& name) {
  return std::filesystem::path(CUSTOMER_SERVICE_BINARY).parent_path() / "tools" / "bench" /
         "limits" / name;
}

TEST(BenchLimitsTest, OnlyLoopbackAddressesCountAsLoopback) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"localhost", true},
      {"::1", true},
      {"[::1]", true},
      {"127.evil.example", false},
      {"127.0.0.1.example", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"[::]", false},
      {"", false},
      {"example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bench::IsLoopback(c.host), c.loopback) << c.host;
  }
}

// The samples are shuffled, so the results hold only if they are ordered first: the middle of 1 to
// 5 is 3, while the middle element as given is 4. An empty set gives 0.
TEST(BenchLimitsTest, PercentilesAreNearestRankOfUnsortedSamples) {
  std::vector<double> samples{5, 1, 4, 2, 3};
  EXPECT_EQ(bench::Percentile(samples, 0.0), 1);
  EXPECT_EQ(bench::Percentile(samples, 0.5), 3);
  EXPECT_EQ(bench::Percentile(samples, 0.99), 5);
  EXPECT_EQ(bench::Percentile(samples, 1.0), 5);
  std::vector<double> none;
  EXPECT_EQ(bench::Percentile(none, 0.5), 0);
}

// Each variant is called 3 + 7 = 10 times, but only the 7 calls after the warm-up leave a timing
// in its series. The 60-second limit is there to be out of reach, so that the count is what ends
// the run.
TEST(BenchLimitsTest, ACountBoundsEveryVariantAndWarmUpIsNotMeasured) {
  int calls_a = 0;
  int calls_b = 0;
  std::vector<bench::Variant> variants;
  // The comma operator counts the call and then returns true, which reports success to the loop.
  variants.emplace_back("a", [&](std::string&) { return ++calls_a, true; });
  variants.emplace_back("b", [&](std::string&) { return ++calls_b, true; });
  std::string error;
  ASSERT_TRUE(bench::Interleave(variants, {std::chrono::seconds(60), 7}, 3, error)) << error;
  EXPECT_EQ(variants[0].series.micros.size(), 7u);
  EXPECT_EQ(variants[1].series.micros.size(), 7u);
  EXPECT_EQ(calls_a, 10);
  EXPECT_EQ(calls_b, 10);
}

// The broken variant succeeds four times and fails on its fifth call, well before the count of
// 100. The loop must return false and put the variant's name in front of the text the call left in
// its error argument.
TEST(BenchLimitsTest, AFailingCallStopsTheRunAndNamesItsVariant) {
  int calls = 0;
  std::vector<bench::Variant> variants;
  variants.emplace_back("steady", [](std::string&) { return true; });
  variants.emplace_back("broken", [&](std::string& error) {
    if (++calls < 5) return true;
    error = "answered 401";
    return false;
  });
  std::string error;
  EXPECT_FALSE(bench::Interleave(variants, {std::chrono::seconds(60), 100}, 0, error));
  EXPECT_EQ(error, "broken: answered 401");
}

// Parses "--duration <text>" as the programs do; returns only when it was accepted.
void ParseDuration(const char* text) {
  bench::Options options("prog", "usage\n", {{"--duration", "5"}});
  const char* argv[] = {"prog", "--duration", text};
  options.Parse(3, const_cast<char**>(argv));
  (void)options.Integer("--duration", 1, 600);
}

// A refused option ends the process, so EXPECT_EXIT runs each case in a child. If a bad text were
// accepted, ParseDuration would return and exit(0) would run, which fails the check for status 2.
TEST(BenchLimitsTest, ANumberOptionOutsideItsRangeEndsWithStatus2) {
  for (const char* text : {"abc", "0", "601", "5x", "", "-1"}) {
    EXPECT_EXIT((ParseDuration(text), std::exit(0)), ::testing::ExitedWithCode(2),
                "--duration must be a whole number from 1 to 600")
        << text;
  }
  // 600 is the upper bound itself and must pass, so here the exit(0) is reached.
  EXPECT_EXIT((ParseDuration("600"), std::exit(0)), ::testing::ExitedWithCode(0), "");
}

// The runner reads the port from the first line, loads the floor over kept-alive connections
// and stops it with SIGTERM; each of the frame's arrangements must keep to that.
TEST(BenchLimitsTest, TheFloorAnnouncesItsPortServesKeptAliveAndStopsOnSigterm) {
  const auto binary = LimitProgram("bench-floor");
  ASSERT_TRUE(std::filesystem::exists(binary)) << binary << " is missing: build bench-floor";
  // The empty list runs the program with its defaults; the others switch single settings or the
  // thread counts.
  const std::vector<std::vector<std::string>> arrangements = {
      {}, {"--inline", "1"}, {"--peer-watch", "0"}, {"--workers", "1", "--io-threads", "1"}};
  for (const auto& args : arrangements) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ChildProcess floor(binary.string(), args, {},
                       std::filesystem::temp_directory_path() / UniqueName("bench_floor"));
    // Waiting for the newline ensures the whole number has arrived; without it "PORT 8080" could
    // be read as "PORT 80".
    ASSERT_TRUE(floor.WaitForOutput("\n", 20s)) << floor.Stderr();
    const std::string out = floor.Stdout();
    ASSERT_TRUE(out.starts_with("PORT ")) << out;
    const int port = std::stoi(out.substr(5));
    ASSERT_GT(port, 0);

    http::testing::TestConnection connection(static_cast<std::uint16_t>(port));
    // An unknown path with a query must get the same 200 and body as a known one, so the answer
    // does not depend on routing.
    for (const char* target : {"/account", "/no/such/path?x=1"}) {
      const auto response = connection.Exchange("GET", target, {{"Authorization", "Bearer x"}});
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, R"({"status":"ok"})");
      EXPECT_EQ(response.headers.at("content-type"), "application/json");
      EXPECT_TRUE(response.keep_alive);
    }
    const auto posted = connection.Exchange("POST", "/cart/pay", {}, R"({"a":1})");
    EXPECT_EQ(posted.status, 200);

    // Status 0 shows that the program handles SIGTERM and ends in order; the signal's default
    // action would kill it without an exit status.
    floor.Signal(SIGTERM);
    EXPECT_EQ(floor.WaitExit(20s), 0) << floor.Stderr();
  }
}

// A limit program that cannot measure must fail with the reason, never print figures.
TEST(BenchLimitsTest, ALimitProgramThatCannotMeasureFailsWithTheReason) {
  const std::string closed = std::to_string(FreePort());
  const struct {
    const char* program;
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {"bench-curl-reuse",
       {"--catalogue", "http://127.0.0.1:" + closed + "/tariff", "--count", "1"},
       "fresh: "},
      {"bench-curl-reuse", {"--catalogue", "http://example.com/tariff"}, "must be on loopback"},
      {"bench-grpc-reuse", {"--discount", "127.0.0.1:" + closed, "--count", "1"}, "new_channel: "},
      {"bench-grpc-reuse", {"--discount", "10.1.1.1:5000"}, "on loopback"},
      {"bench-mongo-findone", {"--mongo-uri", "mongodb://10.1.1.1:27017"}, "loopback hosts only"},
  };
  // Rows with a loopback address reach the first call and fail there, with the variant's name
  // before the reason; the others are refused for their address. Both kinds must exit with 1 and
  // leave standard output empty, so no partial figures can be taken for a result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto binary = LimitProgram(c.program);
    ASSERT_TRUE(std::filesystem::exists(binary)) << binary << " is missing: build it";
    ChildProcess program(binary.string(), c.args, {},
                         std::filesystem::temp_directory_path() / UniqueName("bench_limit"));
    EXPECT_EQ(program.WaitExit(30s), 1);
    EXPECT_EQ(program.Stdout(), "");
    EXPECT_NE(program.Stderr().find(c.reason), std::string::npos) << program.Stderr();
  }
}

}  // namespace
}  // namespace customer::testing
