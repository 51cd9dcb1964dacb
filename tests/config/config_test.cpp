/*
 * Checks how the service configuration is read from environment variables and an optional env
 * file, and how it is printed at startup. ConfigTest clears the listed variables, gives each test
 * its own folder and captures the plain log lines; a test then sets what it needs and calls
 * Configuration, which reads the environment afresh on each call. Failures are compared by their
 * full text, which names the path of the field, the variable and often the allowed range. The URL
 * plausibility check at the end needs no environment and uses a plain fixture. The environment
 * belongs to the whole process, so these tests must not run on parallel threads of one process.
 */
#include "config/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "core/logger.h"

namespace customer::config {
namespace {

// The names that SetUp saves and clears and TearDown clears and restores. Each name in kRequired
// has to be listed here too, or its test value would stay set for the tests that follow.
const char* const kAllVariables[] = {"HTTP_HOST",
                                     "HTTP_PORT",
                                     "HTTP_MAX_CONNECTIONS",
                                     "HTTP_MAX_CONNECTIONS_PER_CLIENT",
                                     "HTTP_HEADER_TIMEOUT_MS",
                                     "HTTP_MAX_JSON_OBJECT_MEMBERS",
                                     "HTTP_MAX_JSON_ARRAY_ELEMENTS",
                                     "HTTP_PEER_WORKERS",
                                     "HTTP_PEER_OPERATIONS",
                                     "HTTP_IO_THREADS",
                                     "HTTP_INLINE_OPERATIONS",
                                     "HTTP_IO_OWNED_LOOPS",
                                     "JWT_CACHE_SIZE",
                                     "KAFKA_LINGER_MS",
                                     "GRPC_HOST",
                                     "GRPC_PORT",
                                     "GRPC_DOMEN",
                                     "GRPC_TLS_CERT_FILE",
                                     "GRPC_TLS_KEY_FILE",
                                     "GRPC_TLS_CLIENT_CA_FILE",
                                     "GRPC_ALLOW_PLAINTEXT",
                                     "GRPC_WORKERS",
                                     "GRPC_MAX_QUEUED_CALLS",
                                     "AUTH_MICROSERVICE_USER_URL",
                                     "VELTRIN_MICROSERVICE_TARIFF_URL",
                                     "CURRENCY_MICROSERVICE_TRANSLATE_URL",
                                     "DISCOUNT_MICROSERVICE_GRPC_HOST",
                                     "PAYMENT_MICROSERVICE_GRPC_HOST",
                                     "VERIFICATION_MICROSERVICE_USER_URL",
                                     "TEMPLATEGEN_MICROSERVICE_URL",
                                     "JWT_PRIVATE_KEY",
                                     "JWT_PUBLIC_KEY",
                                     "JWT_ISSUER",
                                     "JWT_AUDIENCE",
                                     "AUTH_MANAGER_CLAIM",
                                     "AUTH_MANAGER_ROLES",
                                     "KAFKA_TOPIC_TARIFF",
                                     "KAFKA_BROKERS",
                                     "MONGO_HOST",
                                     "MONGO_PORT",
                                     "MONGO_USER",
                                     "MONGO_PASSWORD",
                                     "MONGO_AUTH",
                                     "MONGO_AUTH_MECHANISM",
                                     "MONGO_DB_NAME"};

// Values with which Configuration succeeds when nothing else is set. The auth URL has to pass the
// plausibility check, which its dotted host does without a port. The public key is only a header
// line, which is enough because loading does not need a complete key.
const std::map<std::string, std::string> kRequired = {
    {"AUTH_MICROSERVICE_USER_URL", "http://auth.local/user"},
    {"VELTRIN_MICROSERVICE_TARIFF_URL", "http://veltrin:8000/tariff"},
    {"CURRENCY_MICROSERVICE_TRANSLATE_URL", "http://currency:8000/change"},
    {"DISCOUNT_MICROSERVICE_GRPC_HOST", "discount:9000"},
    {"PAYMENT_MICROSERVICE_GRPC_HOST", "payment:9000"},
    {"VERIFICATION_MICROSERVICE_USER_URL", "http://verification:8000/verification"},
    {"TEMPLATEGEN_MICROSERVICE_URL", "http://templategen:8000/generate"},
    {"JWT_PUBLIC_KEY", "-----BEGIN PUBLIC KEY-----"},
    {"JWT_ISSUER", "issuer"},
    {"JWT_AUDIENCE", "audience"},
    {"KAFKA_TOPIC_TARIFF", "tariffs"},
    {"KAFKA_BROKERS", "localhost:9092"},
    {"MONGO_USER", "user"},
    {"MONGO_PASSWORD", "secret-password"},
    {"MONGO_AUTH", "admin"},
    {"MONGO_DB_NAME", "customer"}};

// Gives each test a clean environment and a private folder, and puts both back afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kAllVariables) {
      // Only variables that were set are remembered, so TearDown can leave the others absent
      // instead of setting them to an empty text. The value is copied into a string before
      // unsetenv, after which the pointer may no longer be valid.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    // The process id separates test processes running at the same time, and the test name
    // separates tests within one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("config_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A parameterised test's name contains a slash, so the path can be several folders deep;
    // create_directories makes the ones in between.
    std::filesystem::create_directories(dir_);
    // The sink holds a pointer to this fixture, so it must be removed before the fixture is
    // destroyed.
    core::SetPlainLogSink([this](std::string_view line) { plain_lines_.emplace_back(line); });
  }
  void TearDown() override {
    // Removes the sink first, so no later log line can reach a fixture that is going away.
    core::SetPlainLogSink(nullptr);
    // Clears before restoring: this drops values the test added, and the saved ones are then put
    // back. The other way round would wipe the restored values.
    for (const char* name : kAllVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  // Sets the required variables apart from those in `except`, which stay absent because SetUp
  // cleared them. Call it before setting a required variable to a special value, since it
  // overwrites what is there.
  void SetRequired(const std::set<std::string>& except = {}) {
    for (const auto& [name, value] : kRequired) {
      if (!except.contains(name)) ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  std::string WriteEnvFile(const std::string& text) {
    auto path = dir_ / ".env.test";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Configuration opens it.
    std::ofstream(path) << text;
    return path.string();
  }
  // A path inside the private folder where no file is written, for tests that want the environment
  // alone.
  std::string Missing() const { return (dir_ / "absent.env").string(); }

  // Holds only the variables that were set before the test, with their original values.
  std::map<std::string, std::string> saved_;
  std::filesystem::path dir_;
  // Lines written through the plain log sink, in order; the tests use them to see whether loading
  // the env file was reported.
  std::vector<std::string> plain_lines_;
};

// A default stands in for a variable that is absent, not for one that is empty: HTTP_PORT is set
// to an empty text and stays empty. The env file is missing too, which must not stop the load.
TEST_F(ConfigTest, DefaultsApplyOnlyToAbsentVariables) {
  SetRequired();
  ::setenv("HTTP_PORT", "", 1);
  auto config = Configuration(Missing());
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->HTTP.Host, "localhost");
  EXPECT_EQ(config->HTTP.Port, "");  // present but empty: no default
  EXPECT_EQ(config->HTTP.MaxConnections, 1024u);
  EXPECT_EQ(config->HTTP.MaxConnectionsPerClient, 64u);
  EXPECT_EQ(config->HTTP.HeaderTimeoutMS, 10'000u);
  EXPECT_EQ(config->HTTP.MaxJSONObjectMembers, 10'000u);
  EXPECT_EQ(config->HTTP.MaxJSONArrayElements, 10'000u);
  EXPECT_EQ(config->HTTP.IOThreads, 4u);
  EXPECT_EQ(config->HTTP.InlineOperations,
            (std::vector<std::string>{"GetAccount", "GetDirectAccount", "PaginationAccounts",
                                      "GetCurrencies", "GetHistory", "GetRecentTariffs"}));
  EXPECT_FALSE(config->HTTP.IOOwnedLoops);
  EXPECT_EQ(config->Service.JWT.CacheSize, 10'000u);
  EXPECT_EQ(config->GRPC.Port, "8081");
  EXPECT_EQ(config->GRPC.Domen, kDefaultGRPCDomen);
  EXPECT_EQ(config->Database.Host, "localhost");
  EXPECT_EQ(config->Database.Port, "27017");
  EXPECT_EQ(config->Service.JWT.PrivateKey, "");
  EXPECT_EQ(config->Service.JWT.ManagerClaim, "role");
  EXPECT_EQ(config->Service.JWT.ManagerRoles, (std::vector<std::string>{"admin", "manager"}));
  EXPECT_EQ(config->Service.JWT.Algorithm.Name, "RS256");
  EXPECT_EQ(config->Service.JWT.ExpiresIn, std::chrono::minutes(15));
  // The missing file is not a failure, only one plain line.
  ASSERT_EQ(plain_lines_.size(), 1u);
  EXPECT_NE(plain_lines_[0].find("load local env file error: "), std::string::npos);
}

// The space after the comma must not end up in the second address.
TEST_F(ConfigTest, BrokerListIsSplitAndTrimmed) {
  SetRequired();
  ::setenv("KAFKA_BROKERS", "kafka-1:9092, kafka-2:9092", 1);
  auto config = Configuration(Missing());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Service.Kafka.Brokers,
            (std::vector<std::string>{"kafka-1:9092", "kafka-2:9092"}));
}

// `unset` lists the required variables to leave out, and `error` is the complete text expected in
// return.
struct MissingCase {
  const char* name;
  std::set<std::string> unset;
  const char* error;
};

// The environment handling comes from ConfigTest, which is already a gtest fixture, so only the
// parameter interface is added; TestWithParam would bring in a second Test base.
class ConfigMissingTest : public ConfigTest, public ::testing::WithParamInterface<MissingCase> {};

// Loading stops at the first missing variable, and the error spells out the path of nested fields
// that leads to it.
TEST_P(ConfigMissingTest, FirstMissingVariableInRecordOrderIsReportedWithItsPath) {
  SetRequired(GetParam().unset);
  auto config = Configuration(Missing());
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Text(), GetParam().error);
}

// The cases with two missing variables fix the order: Service is read before Database, so with
// MONGO_USER and AUTH_MICROSERVICE_USER_URL both absent only the auth URL is reported.
// Alphabetical order would have named Database first.
INSTANTIATE_TEST_SUITE_P(
    Required, ConfigMissingTest,
    ::testing::Values(
        MissingCase{"mongo_user",
                    {"MONGO_USER"},
                    "parsing env error: Database: User: missing required value: MONGO_USER"},
        MissingCase{"first_of_two",
                    {"MONGO_USER", "AUTH_MICROSERVICE_USER_URL"},
                    "parsing env error: Service: AuthMicroservice: URL: User: missing required "
                    "value: AUTH_MICROSERVICE_USER_URL"},
        MissingCase{"brokers",
                    {"KAFKA_BROKERS", "MONGO_DB_NAME"},
                    "parsing env error: Service: Kafka: Brokers: missing required value: "
                    "KAFKA_BROKERS"},
        MissingCase{"templategen",
                    {"TEMPLATEGEN_MICROSERVICE_URL"},
                    "parsing env error: Service: TemplategenMicroserviceURL: URL: Templategen: "
                    "missing required value: TEMPLATEGEN_MICROSERVICE_URL"}),
    [](const auto& info) { return std::string(info.param.name); });

// HTTP_PORT is in both places and keeps the environment's 9999 over the file's 1111, while
// MONGO_DB_NAME is only in the file and is taken from there.
TEST_F(ConfigTest, EnvironmentWinsOverFile) {
  SetRequired({"MONGO_DB_NAME"});
  ::setenv("HTTP_PORT", "9999", 1);
  // Covers the file syntax: comment lines, an `export` prefix, double quotes followed by a
  // trailing comment, and single quotes. Inside single quotes a backslash and an n stay two
  // characters and do not become a line break.
  const auto path = WriteEnvFile(
      "# local settings\n"
      "HTTP_PORT=1111\n"
      "export MONGO_DB_NAME=\"from file\" # trailing comment\n"
      "JWT_PRIVATE_KEY='literal \\n kept'\n");
  auto config = Configuration(path);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->HTTP.Port, "9999");
  EXPECT_EQ(config->Database.DatabaseName, "from file");
  EXPECT_EQ(config->Service.JWT.PrivateKey, "literal \\n kept");
  EXPECT_TRUE(plain_lines_.empty());
}

// The first line is valid by itself, but the broken second line discards the whole file. Loading
// then goes on with the environment alone, so the returned error is about the missing
// MONGO_DB_NAME, and the file's own problem appears only in the plain log line.
TEST_F(ConfigTest, MalformedFileLoadsNothingAndIsReported) {
  SetRequired({"MONGO_DB_NAME"});
  const auto path = WriteEnvFile("MONGO_DB_NAME=from-file\nthis line is broken\n");
  auto config = Configuration(path);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Text(),
            "parsing env error: Database: DatabaseName: missing required value: MONGO_DB_NAME");
  ASSERT_EQ(plain_lines_.size(), 1u);
  EXPECT_NE(plain_lines_[0].find("load local env file error: "), std::string::npos);
  EXPECT_NE(plain_lines_[0].find("line 2"), std::string::npos);
}

TEST_F(ConfigTest, ConnectionCapsAreWholeNumbersFromOne) {
  SetRequired();
  ::setenv("HTTP_MAX_CONNECTIONS", "5000", 1);
  ::setenv("HTTP_MAX_CONNECTIONS_PER_CLIENT", "10", 1);
  auto config = Configuration(Missing());
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->HTTP.MaxConnections, 5000u);
  EXPECT_EQ(config->HTTP.MaxConnectionsPerClient, 10u);

  // Covers an empty value, both sides of the range (0 and 1000001), a sign, trailing letters, and
  // a number too large for 64 bits. An empty value is refused here, although an absent variable
  // takes the default of 64.
  for (const char* bad : {"", "0", "-1", "12abc", "1000001", "99999999999999999999999"}) {
    // Adds the value being tried to any failure message, since all rounds of the loop share the
    // same assertions.
    SCOPED_TRACE(bad);
    ::setenv("HTTP_MAX_CONNECTIONS_PER_CLIENT", bad, 1);
    auto refused = Configuration(Missing());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              fmt::format("parsing env error: HTTP: MaxConnectionsPerClient: invalid value \"{}\" "
                          "of HTTP_MAX_CONNECTIONS_PER_CLIENT: expected a whole number from 1 to "
                          "1000000",
                          bad));
  }
}

// Unlike the connection caps, zero is allowed here and is also the default. A unit suffix as in
// "1ms" is refused, and 1001 is the first value above the limit.
TEST_F(ConfigTest, KafkaLingerIsMillisecondsFromZero) {
  SetRequired();
  auto defaults = Configuration(Missing());
  ASSERT_TRUE(defaults) << defaults.error().Text();
  EXPECT_EQ(defaults->Service.Kafka.LingerMS, 0u);
  ::setenv("KAFKA_LINGER_MS", "5", 1);
  // Configuration reads the environment again on each call, so the new value takes effect within
  // the same test.
  auto config = Configuration(Missing());
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->Service.Kafka.LingerMS, 5u);

  for (const char* bad : {"", "-1", "1ms", "1001"}) {
    SCOPED_TRACE(bad);
    ::setenv("KAFKA_LINGER_MS", bad, 1);
    auto refused = Configuration(Missing());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              fmt::format("parsing env error: Service: Kafka: LingerMS: invalid value \"{}\" of "
                          "KAFKA_LINGER_MS: expected a whole number from 0 to 1000",
                          bad));
  }
}

// A credited payment id must outlive any delivery that looked for its record and stalled, so
// the guard's retention is refused below an hour.
TEST_F(ConfigTest, CreditedPaymentsAreKeptAtLeastAnHour) {
  SetRequired();
  ::setenv("CREDITED_PAYMENTS_RETENTION_MS", "3600000", 1);
  auto config = Configuration(Missing());
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->Service.Money.CreditedPaymentsRetentionMS, 3600000u);
  // 3599999 is one millisecond short of the hour and checks the edge of the range. The upper limit
  // of 31536000000 ms is 365 days and does not fit in 32 bits.
  for (const char* bad : {"1000", "3599999"}) {
    SCOPED_TRACE(bad);
    ::setenv("CREDITED_PAYMENTS_RETENTION_MS", bad, 1);
    auto refused = Configuration(Missing());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              fmt::format("parsing env error: Service: Money: CreditedPaymentsRetentionMS: invalid "
                          "value \"{}\" of CREDITED_PAYMENTS_RETENTION_MS: expected a whole number "
                          "from 3600000 to 31536000000",
                          bad));
  }
  ::unsetenv("CREDITED_PAYMENTS_RETENTION_MS");
}

// Plaintext serving is off unless it is asked for by the exact word "true"; the worker and queue
// limits have defaults that can be overridden.
TEST_F(ConfigTest, GRPCServingSettings) {
  SetRequired();
  auto defaults = Configuration(Missing());
  ASSERT_TRUE(defaults) << defaults.error().Text();
  EXPECT_FALSE(defaults->GRPC.AllowPlaintext);
  EXPECT_EQ(defaults->GRPC.Workers, 16u);
  EXPECT_EQ(defaults->GRPC.MaxQueuedCalls, 1024u);

  ::setenv("GRPC_ALLOW_PLAINTEXT", "true", 1);
  ::setenv("GRPC_WORKERS", "4", 1);
  ::setenv("GRPC_MAX_QUEUED_CALLS", "10", 1);
  auto config = Configuration(Missing());
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_TRUE(config->GRPC.AllowPlaintext);
  EXPECT_EQ(config->GRPC.Workers, 4u);
  EXPECT_EQ(config->GRPC.MaxQueuedCalls, 10u);

  // Anything but the two words is a mistake, not a quiet "no".
  for (const char* bad : {"", "yes", "1", "TRUE"}) {
    SCOPED_TRACE(bad);
    ::setenv("GRPC_ALLOW_PLAINTEXT", bad, 1);
    auto refused = Configuration(Missing());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              fmt::format("parsing env error: GRPC: AllowPlaintext: invalid value \"{}\" of "
                          "GRPC_ALLOW_PLAINTEXT: expected true or false",
                          bad));
  }
}

// A case with a null `mechanism` must also have a `value`, because the expected error text quotes
// it.
struct MechanismCase {
  const char* name;
  std::optional<std::string> value;  // absent when nullopt
  const char* mechanism;             // the value read, or nullptr when refused
};

class AuthMechanismTest : public ConfigTest, public ::testing::WithParamInterface<MechanismCase> {};

TEST_P(AuthMechanismTest, OnlyTheTwoSCRAMVariantsAreAccepted) {
  SetRequired();
  const auto& param = GetParam();
  // With no value the variable stays absent, as SetUp left it, and the default applies.
  if (param.value) ::setenv("MONGO_AUTH_MECHANISM", param.value->c_str(), 1);
  auto config = Configuration(Missing());
  if (param.mechanism != nullptr) {
    ASSERT_TRUE(config) << config.error().Text();
    EXPECT_EQ(config->Database.AuthMechanism, param.mechanism);
    return;
  }
  // Only refused cases get here, and each of them carries a value, so the optional can be
  // dereferenced below; the absent case has already returned.
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Text(),
            fmt::format("parsing env error: Database: AuthMechanism: invalid value \"{}\" of "
                        "MONGO_AUTH_MECHANISM: expected SCRAM-SHA-1 or SCRAM-SHA-256",
                        *param.value));
}

// An absent variable means SCRAM-SHA-1, but an empty one is refused. The match is case-sensitive,
// so "scram-sha-256" is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthMechanismTest,
    ::testing::Values(MechanismCase{"AbsentIsSHA1", std::nullopt, "SCRAM-SHA-1"},
                      MechanismCase{"SHA1", "SCRAM-SHA-1", "SCRAM-SHA-1"},
                      MechanismCase{"SHA256", "SCRAM-SHA-256", "SCRAM-SHA-256"},
                      MechanismCase{"Empty", "", nullptr},
                      MechanismCase{"LowerCase", "scram-sha-256", nullptr},
                      MechanismCase{"Plain", "PLAIN", nullptr},
                      MechanismCase{"X509", "MONGODB-X509", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The variable is present, so reading it succeeds, and a separate check then refuses the
// single-word host without a port. That is why the error lacks the "parsing env error" prefix.
TEST_F(ConfigTest, ImplausibleAuthURLIsRefused) {
  SetRequired();
  ::setenv("AUTH_MICROSERVICE_USER_URL", "http://auth/user", 1);
  auto config = Configuration(Missing());
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Text(), "invalid auth user url: http://auth/user");
}

TEST_F(ConfigTest, StartupPrintMasksSecretsAndUsesRecordKeys) {
  SetRequired();
  ::setenv("JWT_PRIVATE_KEY", "private-key-material", 1);
  auto config = Configuration(Missing());
  ASSERT_TRUE(config);
  const std::string printed = StartupPrint(*config);
  // The rest of the test depends on this exact prefix, because the JSON is cut out by its length,
  // so a mismatch ends the test here.
  ASSERT_TRUE(printed.starts_with("env configuration: \n {\n\t\"HTTP\": {\n\t\t\"Host\""));
  // Searches the whole printed text, so a secret leaking under any key is caught, not only under
  // the two masked keys checked at the end.
  EXPECT_EQ(printed.find("secret-password"), std::string::npos);
  EXPECT_EQ(printed.find("private-key-material"), std::string::npos);
  auto json = boost::json::parse(printed.substr(std::string("env configuration: \n ").size()));
  const auto& service = json.at("Service");
  EXPECT_EQ(service.at("Kafka").at("tariff").at("topic"), "tariffs");
  EXPECT_EQ(service.at("Kafka").at("brokers").as_array().size(), 1u);
  // The lifetime is printed in nanoseconds: 15 minutes is 15 * 60 * 1000000000 = 900000000000.
  EXPECT_EQ(service.at("JWT").at("ExpiresIn"), 900000000000);
  EXPECT_EQ(service.at("JWT").at("Algorithm").at("Name"), "RS256");
  EXPECT_EQ(service.at("AuthMicroservice").at("URL").at("User"), "http://auth.local/user");
  EXPECT_EQ(json.at("Database").at("Password"), kSecretMask);
  EXPECT_EQ(service.at("JWT").at("PrivateKey"), kSecretMask);
}

// `plausible` is the answer expected from URL() for the address in `url`.
struct URLCase {
  const char* name;
  const char* url;
  bool plausible;
};

class URLTest : public ::testing::TestWithParam<URLCase> {};

TEST_P(URLTest, Plausibility) { EXPECT_EQ(URL(GetParam().url), GetParam().plausible); }

INSTANTIATE_TEST_SUITE_P(
    Cases, URLTest,
    ::testing::Values(URLCase{"word_with_port", "http://auth:8000/user", true},
                      URLCase{"dotted_host", "https://auth.example.com/user", true},
                      URLCase{"bare_ip_with_scheme", "http://10.0.0.1/user", true},
                      URLCase{"word_without_port", "http://auth/user", false},
                      URLCase{"no_host", "localhost", false},
                      URLCase{"does_not_parse", "http://[::1/user", false},
                      URLCase{"bad_escape", "http://auth.example.com/%zz", false},
                      URLCase{"ip_with_port", "http://127.0.0.1:8000/user", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace customer::config
