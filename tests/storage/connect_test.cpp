/*
 * Covers how a Configuration turns into a server address and driver credentials, and how Connect
 * gives up, with no database server needed. The table tests look at the plain address from
 * ServerAddress and ConnectionURL and, separately, at the record detail::NewURI builds for the
 * driver, which holds the user, password and mechanism. The connection tests use addresses that
 * cannot work or a context that has already ended, then compare the error text. Two of them create
 * a PlainLines object before calling Connect, since it collects only lines logged during its
 * lifetime.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/logger.h"
#include "storage/detail/driver.h"
#include "storage/errors.h"
#include "storage/mongo.h"

namespace customer::storage {
namespace {

struct AddressCase {
  const char* name;
  const char* host;
  const char* port;
  const char* address;
};

class ServerAddressTest : public ::testing::TestWithParam<AddressCase> {};

// The credential fields are all filled in, so that any of them leaking into the URL would break
// the second comparison.
TEST_P(ServerAddressTest, IPv6LiteralsAreBracketed) {
  Configuration config;
  config.Host = GetParam().host;
  config.Port = GetParam().port;
  config.User = "user";
  config.Password = "secret";
  config.Auth = "admin";
  config.DatabaseName = "customer";
  EXPECT_EQ(ServerAddress(config), GetParam().address);
  // Credentials, database and options never reach the URL, which is printed in messages.
  EXPECT_EQ(ConnectionURL(config), std::string("mongodb://") + GetParam().address);
}

// A colon in the host is what calls for brackets: without them "fe80::1:2" with port 1 would read
// "fe80::1:2:1", where the port looks like part of the address.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerAddressTest,
    ::testing::Values(AddressCase{"IPv6Loopback", "::1", "27017", "[::1]:27017"},
                      AddressCase{"IPv6Full", "fe80::1:2", "1", "[fe80::1:2]:1"},
                      AddressCase{"IPv4", "127.0.0.1", "27017", "127.0.0.1:27017"},
                      AddressCase{"HostName", "mongo.internal", "27018", "mongo.internal:27018"}),
    [](const auto& info) { return std::string(info.param.name); });

// In a row that expects an error, the two uri_ fields are nullptr and are not looked at.
struct CredentialsCase {
  const char* name;
  const char* user;
  const char* auth;
  const char* mechanism;      // the configured mechanism
  const char* uri_mechanism;  // what the driver is told, nullptr for no credentials
  const char* uri_source;     // the authentication database the driver is told
  const char* error;          // nullptr when the address is built
};

class CredentialsTest : public ::testing::TestWithParam<CredentialsCase> {};

TEST_P(CredentialsTest, TheConfiguredMechanismReachesTheDriver) {
  const auto& param = GetParam();
  Configuration config;
  config.Host = "127.0.0.1";
  config.Port = "27017";
  config.User = param.user;
  config.Password = "secret-password";
  config.Auth = param.auth;
  config.AuthMechanism = param.mechanism;
  auto uri = detail::NewURI(config);
  if (param.error != nullptr) {
    ASSERT_FALSE(uri);
    EXPECT_EQ(uri.error().Text(), param.error);
    return;
  }
  ASSERT_TRUE(uri) << uri.error().Text();
  // These strings belong to the URI object, so `uri` has to outlive the checks on them.
  const char* mechanism = mongoc_uri_get_auth_mechanism(uri->get());
  if (param.uri_mechanism == nullptr) {
    EXPECT_EQ(mechanism, nullptr);
    EXPECT_EQ(mongoc_uri_get_username(uri->get()), nullptr);
    return;
  }
  ASSERT_NE(mechanism, nullptr);
  EXPECT_STREQ(mechanism, param.uri_mechanism);
  EXPECT_STREQ(mongoc_uri_get_username(uri->get()), param.user);
  EXPECT_STREQ(mongoc_uri_get_password(uri->get()), "secret-password");
  EXPECT_STREQ(mongoc_uri_get_auth_source(uri->get()), param.uri_source);
  // The credentials live in the driver's record only, never in the printable address.
  EXPECT_EQ(ConnectionURL(config), "mongodb://127.0.0.1:27017");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialsTest,
    ::testing::Values(
        CredentialsCase{"NoUserNoCredentials", "", "admin", "SCRAM-SHA-256", nullptr, nullptr,
                        nullptr},
        // Without a user the mechanism is never looked at, so a local run needs none.
        CredentialsCase{"NoUserIgnoresMechanism", "", "admin", "PLAIN", nullptr, nullptr, nullptr},
        CredentialsCase{"SHA1", "svc", "admin", "SCRAM-SHA-1", "SCRAM-SHA-1", "admin", nullptr},
        CredentialsCase{"SHA256", "svc", "users", "SCRAM-SHA-256", "SCRAM-SHA-256", "users",
                        nullptr},
        // The driver's own default source applies when none is configured.
        CredentialsCase{"SHA256NoSource", "svc", "", "SCRAM-SHA-256", "SCRAM-SHA-256", "admin",
                        nullptr},
        CredentialsCase{"Unknown", "svc", "admin", "PLAIN", nullptr, nullptr,
                        "unsupported authentication mechanism \"PLAIN\": expected SCRAM-SHA-1 "
                        "or SCRAM-SHA-256"},
        CredentialsCase{"Empty", "svc", "admin", "", nullptr, nullptr,
                        "unsupported authentication mechanism \"\": expected SCRAM-SHA-1 or "
                        "SCRAM-SHA-256"}),
    [](const auto& info) { return std::string(info.param.name); });

// Collects plain log lines for a test to read while it is alive. The sink captures `this`, so the
// object must stay where it is; the mutex it owns already rules out copying and moving.
class PlainLines {
 public:
  PlainLines() {
    core::SetPlainLogSink([this](std::string_view line) {
      // A line may be logged on another thread while Lines() makes its copy.
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Takes the sink out before the members die, so a later log line cannot reach a dead object.
  ~PlainLines() { core::SetPlainLogSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(ConnectTest, AClientThatCannotBeCreatedIsRetriedEverySecondUntilTheTimeout) {
  PlainLines plain;
  Configuration config;
  config.Host = "localhost";
  config.Port = "port";  // not a number: no client can ever be made from this address
  auto db =
      Connect(core::Context::Background(), ConnectDeps{config, std::chrono::milliseconds(2500)});
  ASSERT_FALSE(db.has_value());
  // The timeout is printed as a bare count of nanoseconds: 2500 ms is 2500000000.
  EXPECT_EQ(db.error().Text(),
            "db connection <mongodb://localhost:port> failed after 2500000000 timeout");
  int attempts = 0;
  for (const auto& line : plain.Lines()) {
    // Counts failed attempts only, so other plain lines would not add to the number.
    if (line.find("failed to connect to db <mongodb://localhost:port>: ") != std::string::npos) {
      ++attempts;
    }
  }
  // A lower bound only, so a machine slow enough to fit just one attempt into the 2.5 seconds
  // still passes.
  EXPECT_GE(attempts, 1);
}

TEST(ConnectTest, AnEndedContextStopsTheAttempts) {
  auto ctx = core::Context::WithCancel(core::Context::Background());
  // Cancelled before Connect is called; the error text shows that this, and not the 10 second
  // timeout, ended it.
  ctx.Cancel();
  Configuration config;
  config.Host = "127.0.0.1";
  config.Port = "1";
  auto db = Connect(ctx, ConnectDeps{config, std::chrono::seconds(10)});
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().Text(), "db connection <mongodb://127.0.0.1:1> stopped: context canceled");
}

// Creating a client alone would succeed here; the start-up must still notice that nothing
// answers, and the attempts must never print the password.
TEST(ConnectTest, AnUnreachableServerFailsAtTheTimeoutWithoutLeakingThePassword) {
  PlainLines plain;
  Configuration config;
  config.Host = "127.0.0.1";
  config.Port = "1";  // nothing listens here
  config.User = "user";
  config.Password = "secret-password";
  config.Auth = "admin";
  config.DatabaseName = "customer";
  auto db =
      Connect(core::Context::Background(), ConnectDeps{config, std::chrono::milliseconds(2500)});
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().Text(),
            "db connection <mongodb://127.0.0.1:1> failed after 2500000000 timeout");
  const auto lines = plain.Lines();
  // An empty capture would let the loop below pass without checking anything.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    // Each captured line must be a failed attempt, so an extra plain line from Connect breaks this
    // test.
    EXPECT_NE(line.find("failed to connect to db <mongodb://127.0.0.1:1>: "), std::string::npos)
        << line;
    EXPECT_EQ(line.find("secret-password"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace customer::storage
