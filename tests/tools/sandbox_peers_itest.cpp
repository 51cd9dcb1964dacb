/*
 * Starts the sandbox peers program on seed files and checks it from outside: its answers through
 * the HTTP clients in peers/, its start-up and shutdown through exit codes and output streams. The
 * fixture starts one instance, with its own small seed, that its tests share and only read from.
 * The other tests start instances of their own, because what they check is the start, the refusal
 * to start or the stop. Those that run the program through ChildProcess bound each wait at 20
 * seconds, so a hang fails a test and does not block the run.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "core/logger.h"
#include "peers/auth_client.h"
#include "peers/fastify_error.h"
#include "peers/request.h"
#include "peers/verification_client.h"
#include "support/child_process.h"
#include "support/peer_seeds.h"
#include "support/sandbox_peers.h"
#include "support/test_env.h"

namespace customer::testing {
namespace {

// The seed in the source tree itself, not a copy, so an edit there that stops start-up or drops
// the user looked up below fails these tests.
const std::filesystem::path kShippedSeed =
    std::filesystem::path(CUSTOMER_SOURCE_DIR) / "tools" / "sandbox-peers" / "seed.json";

// The sink drops each line, so the lookups that are meant to fail leave no log noise in the test
// output.
core::LoggerPtr QuietLogger() {
  core::Logger::Options options;
  options.sink = [](std::string_view) {};
  return std::make_shared<core::Logger>(options);
}

class SandboxPeersTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The seed serves particular cases: "u1" has both
  // a user and a verification, "a/b" has a slash in its id, and the catalogue section is present
  // although no catalogue peer is started, so a section without a running peer must be accepted.
  static void SetUpTestSuite() {
    peers_ = std::make_unique<SandboxPeers>(WriteSeedFile(R"({
      "auth": {"users": [
        {"_id": "u1", "login": "ivan", "email": "ivan@example.com",
         "createdAt": "2024-01-15T09:30:00Z", "updatedAt": "2024-01-15T09:30:00Z"},
        {"_id": "a/b", "login": "slashed"}
      ]},
      "verification": {"verifications": [
        {"_id": "v1", "userID": "u1", "accepted": true, "taxnumber": "7701234567"}
      ]},
      "catalogue": {"tariffs": []}
    })"),
                                            std::vector<std::string>{"auth", "verification"});
  }
  // Ends the shared instance after the suite's last test; left to the static pointer, it would
  // last until the test program exits.
  static void TearDownTestSuite() { peers_.reset(); }

  // Reads the base URL from the running instance on each call, so it can be used only between
  // SetUpTestSuite and TearDownTestSuite.
  static peers::HTTPAuthClient Auth() {
    return peers::HTTPAuthClient(QuietLogger(), peers::AuthClientSettings{peers_->BaseURL("auth")});
  }
  static peers::HTTPVerificationClient Verification() {
    return peers::HTTPVerificationClient(
        QuietLogger(), peers::VerificationClientSettings{peers_->BaseURL("verification")});
  }

  // Static because GoogleTest builds a new fixture object for each test, and the suite-level
  // set-up has no object to store it in.
  static inline std::unique_ptr<SandboxPeers> peers_;
};

TEST_F(SandboxPeersTest, AnswersSeededUsersAndRefusesOthersAsTheAuthServiceDoes) {
  const auto ctx = core::Context::Background();
  const auto user = Auth().GetUser(ctx, "u1");
  ASSERT_TRUE(user.has_value()) << user.error().Text();
  EXPECT_EQ(user->Login, "ivan");
  EXPECT_EQ(user->Email, "ivan@example.com");

  // The slash has to reach the peer encoded, as part of one path segment. Sent raw, it would make
  // two segments, the shape of the "/u1/extra" route that is expected to answer 404 below.
  const auto slashed = Auth().GetUser(ctx, "a/b");
  ASSERT_TRUE(slashed.has_value()) << slashed.error().Text();
  EXPECT_EQ(slashed->Login, "slashed");

  const auto missing = Auth().GetUser(ctx, "nobody");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsType(core::ErrNotFound));
  // Compares the whole text, so the client's wrapping (id, method, client name) is pinned along
  // with the reason at its end.
  EXPECT_EQ(missing.error().Text(),
            "failed request with <nobody> on <GetUser> of <AuthClient>: user not found");
}

TEST_F(SandboxPeersTest, AnswersSeededVerificationsByUser) {
  const auto ctx = core::Context::Background();
  // The argument is matched with the record's "userID", not its "_id": "u1" finds the record
  // stored as "v1".
  const auto verification = Verification().GetVerification(ctx, "u1");
  ASSERT_TRUE(verification.has_value()) << verification.error().Text();
  EXPECT_TRUE(verification->Accepted);
  EXPECT_EQ(verification->TaxNumber, "7701234567");

  // No seeded verification names "u2" as its user, so this takes the not-found path.
  const auto missing = Verification().GetVerification(ctx, "u2");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsType(core::ErrNotFound));
  EXPECT_EQ(missing.error().Text(),
            "failed request with <u2> on <GetVerification> of <VerificationClient>: "
            "verification not found");
}

TEST_F(SandboxPeersTest, UnknownRoutesAnswerTheErrorBody) {
  const auto base = peers_->BaseURL("auth");
  // Three misses: the base with no id, one segment too many, and a sibling path. The last swaps
  // the base's final segment, so a base ending in "/name" becomes one ending in "/x".
  for (const std::string url : {base, base + "/u1/extra", base.substr(0, base.rfind('/')) + "/x"}) {
    const auto response = peers::Get<models::User, peers::FastifyError>(
        core::Context::Background(), peers::RequestSettings{url, {}, {}, {}});
    // A 404 still counts as a completed request here: the result holds a value, and the refusal is
    // read from StatusCode and the parsed Error.
    ASSERT_TRUE(response.has_value()) << url << ": " << response.error().Text();
    EXPECT_EQ(response->StatusCode, 404) << url;
    ASSERT_TRUE(response->Error.has_value());
    EXPECT_TRUE(response->Error->Message.starts_with("Route GET:")) << response->Error->Message;
  }
}

TEST(SandboxPeersStartTest, ShippedSeedServesItsUsers) {
  SandboxPeers peers(kShippedSeed, {"auth", "verification"});
  // The id is written out in the shipped seed, so the two must change together.
  const auto user =
      peers::HTTPAuthClient(QuietLogger(), peers::AuthClientSettings{peers.BaseURL("auth")})
          .GetUser(core::Context::Background(), "6560f1a2b3c4d5e6f7a8b901");
  ASSERT_TRUE(user.has_value()) << user.error().Text();
  EXPECT_EQ(user->Login, "ivan.petrov");
}

struct BadStart {
  // Becomes the test's name suffix, so it must be unique in the list and made of letters, digits
  // or underscores.
  const char* name;
  std::string seed;  // written to a file; empty to pass a missing file
  std::vector<std::string> extra_args;
  // In the cases below, 1 is for a seed that cannot be used and 2 for a command line that cannot.
  int exit_code;
  std::string message;  // part of standard error
};

class SandboxPeersRefusalTest : public ::testing::TestWithParam<BadStart> {};

TEST_P(SandboxPeersRefusalTest, ExitsWithAReason) {
  const auto& c = GetParam();
  const std::string seed =
      c.seed.empty() ? "/nonexistent/seed.json" : WriteSeedFile(c.seed).string();
  std::vector<std::string> args = {"--seed", seed};
  args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
  ChildProcess process(SandboxPeers::Binary().string(), args, {},
                       std::filesystem::temp_directory_path() / UniqueName("sandbox_bad"));
  // An empty status means the program outlived the wait, which is how a bad seed that was wrongly
  // accepted would show up.
  const auto status = process.WaitExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "still running; stdout: " << process.Stdout();
  EXPECT_EQ(*status, c.exit_code);
  EXPECT_NE(process.Stderr().find(c.message), std::string::npos) << process.Stderr();
  // "ready" is what a started program prints, so a refusal must come before it.
  EXPECT_EQ(process.Stdout().find("ready"), std::string::npos);
}

// A valid option for the seed cases, leaving the seed as the only reason to refuse. Port 0 asks
// the system for a free port, so no case depends on a fixed one.
const std::vector<std::string> kAuthPort = {"--auth-port", "0"};

// The command-line cases carry the valid seed {} so that only the arguments can be at fault; 70000
// is above the highest port, 65535. Indexes in the messages count from 0, so the second of two
// equal users is reported as auth.users[1].
INSTANTIATE_TEST_SUITE_P(
    Starts, SandboxPeersRefusalTest,
    ::testing::Values(
        BadStart{"MissingFile", "", kAuthPort, 1, "cannot open /nonexistent/seed.json"},
        BadStart{"NotJSON", "{users: []}", kAuthPort, 1, "not JSON"},
        BadStart{"UnknownSection", R"({"auht": {}})", kAuthPort, 1, "unknown section \"auht\""},
        BadStart{"UserWithoutId", R"({"auth": {"users": [{"login": "x"}]}})", kAuthPort, 1,
                 "auth.users[0] needs a non-empty \"_id\""},
        BadStart{"UserTheServiceCannotRead",
                 R"({"auth": {"users": [{"_id": "u", "createdAt": "yesterday"}]}})", kAuthPort, 1,
                 "auth.users[0] cannot be read"},
        BadStart{"RepeatedUser", R"({"auth": {"users": [{"_id": "u"}, {"_id": "u"}]}})", kAuthPort,
                 1, "auth.users[1] repeats \"_id\" \"u\""},
        BadStart{"NoPeerPort", R"({})", {}, 2, "at least one peer port"},
        BadStart{"BadPort", R"({})", {"--auth-port", "70000"}, 2, "not a port: 70000"},
        BadStart{"UnknownOption", R"({})", {"--catalog-port", "0"}, 2, "unknown option"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SandboxPeersStartTest, ATakenPortStopsStartUp) {
  SandboxPeers first(kShippedSeed, {"auth"});
  const std::string url = first.BaseURL("auth");
  const auto port_start = url.rfind(':') + 1;
  const std::string port = url.substr(port_start, url.find('/', port_start) - port_start);
  // The first instance stays alive to the end of the test, so its port is held while this one
  // tries to listen on it.
  ChildProcess second(SandboxPeers::Binary().string(),
                      {"--seed", kShippedSeed.string(), "--auth-port", port}, {},
                      std::filesystem::temp_directory_path() / UniqueName("sandbox_taken"));
  const auto status = second.WaitExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(second.Stderr().find("cannot listen for auth"), std::string::npos) << second.Stderr();
}

TEST(SandboxPeersStartTest, StopsCleanlyOnSIGTERM) {
  ChildProcess process(SandboxPeers::Binary().string(),
                       {"--seed", kShippedSeed.string(), "--verification-port", "0"}, {},
                       std::filesystem::temp_directory_path() / UniqueName("sandbox_stop"));
  // The signal must wait for this line. Sent earlier, it could arrive before the program handles
  // SIGTERM, and the default action would kill it instead of letting it exit with 0.
  ASSERT_TRUE(process.WaitForOutput("ready\n", std::chrono::seconds(20))) << process.Stderr();
  process.Signal(SIGTERM);
  const auto status = process.WaitExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace customer::testing
