/*
 * Runs the gen-keys and mint-token scripts as child processes and checks their tokens with the
 * same http::JWT class the service code provides. The suite generates one key pair in a temporary
 * folder, and its tests share it. A token is looked at in two ways: through the verifier, which
 * proves the signature and gives the interpreted claims, and through a plain decoding of its
 * payload, which shows the raw JSON. Failure cases look at exit status, standard output and
 * standard error.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "http/jwt.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace customer::testing {
namespace {

// The scripts are run from the source tree, so edits to them take effect without a build.
const std::filesystem::path kTools =
    std::filesystem::path(CUSTOMER_SOURCE_DIR) / "tools" / "mint-token";

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The status is -1 when the script gave no exit status within the wait. That also counts as
// nonzero, so a test of a refusal should check the error text too.
struct Run {
  int status;
  std::string out;
  std::string err;
};

// emplace adds PATH only when the caller's map has none, so a case can still set its own.
Run RunScript(const std::string& script, const std::vector<std::string>& args,
              std::map<std::string, std::string> env = {}) {
  const char* path = std::getenv("PATH");
  env.emplace("PATH", path != nullptr ? path : "/usr/bin:/bin");
  ChildProcess process((kTools / script).string(), args, env,
                       std::filesystem::temp_directory_path() / UniqueName("mint_token"));
  const auto status = process.WaitExit(std::chrono::seconds(60));
  return {status.value_or(-1), process.Stdout(), process.Stderr()};
}

// The key pair made once by the script under test.
class MintTokenTest : public ::testing::Test {
 protected:
  // dir_ is set before the script runs, so the clean-up has a valid path even when key generation
  // fails.
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     UniqueName("mint_token_keys"));
    const auto run = RunScript("gen-keys", {dir_->string()});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  // The two helpers differ: this one returns the path of the private key, for the --key option,
  // while PublicKey returns the contents of its file.
  static std::string PrivateKey() { return (*dir_ / "private.pem").string(); }
  static std::string PublicKey() { return ReadFile(*dir_ / "public.pem"); }

  // The public key is read again on each call, so a verifier made after the pair was replaced uses
  // the new key.
  static http::JWT Verifier(std::string issuer = "", std::string audience = "") {
    http::JWTSettings settings;
    settings.PublicKey = PublicKey();
    settings.Issuer = std::move(issuer);
    settings.Audience = std::move(audience);
    return http::JWT(settings);
  }

  // Decodes the part between the two dots, without checking the signature, because claims such as
  // exp and the form of role are not visible in the verifier's result.
  static boost::json::object Claims(const std::string& token) {
    const auto first = token.find('.');
    std::string part = token.substr(first + 1, token.find('.', first + 1) - first - 1);
    std::string decoded;
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : part) {
      // The position in this URL-safe alphabet is the character's six-bit value: '-' is 62 and '_'
      // is 63.
      const auto at =
          std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
              .find(c);
      // Six bits are added per character and a byte is taken once eight are waiting. For "eyJ" the
      // values are 30, 50 and 9: after two characters the buffer is 30 * 64 + 50 = 1970, and 1970
      // >> 4 = 123, which is '{'. The four bits left join the next six to give '"'. Old high bits
      // may overflow harmlessly, as the mask keeps only the current byte, and spare bits at the
      // end are dropped.
      buffer = (buffer << 6) | static_cast<unsigned>(at);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        decoded.push_back(static_cast<char>((buffer >> bits) & 0xFF));
      }
    }
    return boost::json::parse(decoded).as_object();
  }

  static inline std::filesystem::path* dir_ = nullptr;
};

TEST_F(MintTokenTest, TokensPassTheServiceCheckWithTheirClaims) {
  // Quotes, a backslash and non-ASCII letters must survive the script's JSON escaping and come
  // back unchanged.
  const std::string id = R"(user "7" \ ид)";
  const auto run = RunScript("mint-token", {"--key", PrivateKey(), "--id", id, "--iss", "issuer",
                                            "--aud", "customer", "--role", "admin"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_FALSE(run.out.empty());
  const std::string token = run.out.substr(0, run.out.find('\n'));
  // Standard output must be the token and one newline, nothing more, so it can be captured
  // directly.
  EXPECT_EQ(run.out, token + "\n");

  const auto claims = Verifier("issuer", "customer").ValidateClaims(token);
  ASSERT_TRUE(claims.has_value()) << claims.error().Text();
  EXPECT_EQ(claims->user_id, id);
  EXPECT_TRUE(claims->is_manager);
  EXPECT_TRUE(Claims(token).contains("exp"));
}

// Each case adds its options to a common key and id. The token must pass the verifier first; then
// the case's check gets the raw claims and the verified result.
TEST_F(MintTokenTest, OptionsShapeTheClaims) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::function<void(const boost::json::object&, const http::TokenClaims&)> check;
  };
  const std::vector<Case> cases = {
      {"RolesList",
       {"--role", "user", "--role", "manager"},
       {},
       [](const auto& claims, const auto& token) {
         // Repeated --role options make an array, in the order given; a single one stays a plain
         // string, as the next case shows.
         EXPECT_EQ(claims.at("role"), (boost::json::array{"user", "manager"}));
         EXPECT_TRUE(token.is_manager);
       }},
      {"PlainUser",
       {"--role", "user"},
       {},
       [](const auto& claims, const auto& token) {
         EXPECT_EQ(claims.at("role"), "user");
         EXPECT_FALSE(token.is_manager);
       }},
      {"NoExpiry",
       {"--ttl", "0"},
       {},
       [](const auto& claims, const auto&) { EXPECT_FALSE(claims.contains("exp")); }},
      {"RS512",
       {"--alg", "RS512"},
       {},
       [](const auto& claims, const auto&) { EXPECT_FALSE(claims.contains("iss")); }},
      {"IssuerAndAudienceFromEnvironment",
       {},
       {{"JWT_ISSUER", "env-issuer"}, {"JWT_AUDIENCE", "env-audience"}},
       [](const auto& claims, const auto&) {
         EXPECT_EQ(claims.at("iss"), "env-issuer");
         EXPECT_EQ(claims.at("aud"), "env-audience");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--key", PrivateKey(), "--id", "u1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = RunScript("mint-token", args, c.env);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string token = run.out.substr(0, run.out.find('\n'));
    const auto verified = Verifier().ValidateClaims(token);
    ASSERT_TRUE(verified.has_value()) << verified.error().Text();
    EXPECT_EQ(verified->user_id, "u1");
    c.check(Claims(token), *verified);
  }
}

// Every refusal must leave standard output empty, so that a caller capturing it cannot mistake
// anything there for a token.
TEST_F(MintTokenTest, RefusesWhatItCannotSign) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--key", PrivateKey()}, "--id is required"},
      {{"--key", PrivateKey(), "--id", "u", "--alg", "HS256"}, "--alg must be"},
      {{"--key", PrivateKey(), "--id", "u", "--ttl", "-5"}, "--ttl must be"},
      {{"--key", PrivateKey(), "--id", "line\nbreak"}, "control characters"},
      {{"--key", "/nonexistent.pem", "--id", "u"}, "cannot read /nonexistent.pem"},
  };
  for (const auto& c : cases) {
    const auto run = RunScript("mint-token", c.args);
    EXPECT_NE(run.status, 0) << c.message;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

// Works on the suite's shared pair and replaces it at the end. Other tests still work afterwards,
// because they read the key files at the time of use.
TEST_F(MintTokenTest, GenKeysKeepsAnExistingPairUnlessForced) {
  const std::string before = PublicKey();
  ASSERT_EQ(RunScript("gen-keys", {dir_->string()}).status, 0);
  EXPECT_EQ(PublicKey(), before);
  // The mask keeps the nine permission bits, which must be exactly read and write for the owner.
  EXPECT_EQ(std::filesystem::status(PrivateKey()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  ASSERT_EQ(RunScript("gen-keys", {dir_->string(), "--force"}).status, 0);
  EXPECT_NE(PublicKey(), before);
}

}  // namespace
}  // namespace customer::testing
