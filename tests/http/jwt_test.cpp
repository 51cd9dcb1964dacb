/*
 * Checks JWT as the verifier of signed tokens: algorithms, claims, malformed text, key formats,
 * the cache of accepted tokens and the manager flag. Most tests start from GoodClaims, change one
 * thing through With or Without, sign the result with RS and pass it to Validate on a JWT built
 * from Settings. Since all the rest is valid, the verdict belongs to that one change. Time comes
 * from a fixed or movable clock around kNow, except in the test of the default clock. Refusals are
 * mostly compared by their full text, so these cases also fix the order in which checks are
 * reported.
 */
#include "http/jwt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/matchers.h"
#include "support/token_signer.h"

namespace customer::http {
namespace {

using customer::testing::RSAKeyPair;
using customer::testing::SignToken;
using customer::testing::SignTokenWithHeader;

// Names the generated cases after the `name` member of their parameter.
struct ByName {
  // A template because the type of info differs between suites; it fits a parameter whose name
  // member converts to a string. The names must be unique within a suite and made of letters,
  // digits or underscores, as GoogleTest demands.
  template <typename Info>
  std::string operator()(const Info& info) const {
    return info.param.name;
  }
};

// The present moment for the tests, in seconds since the epoch. The exp and nbf claims are written
// as offsets from it, so edge cases stay exact.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr const char* kIssuer = "https://issuer.test";
constexpr const char* kAudience = "customer";

// One pair for the whole run: Settings hands out its public half and RS signs with its private
// half. A new pair at each call would break every accepted case.
const RSAKeyPair& Key() {
  static const auto key = RSAKeyPair::Generate();
  return *key;
}
// A second pair that Settings does not know. Its signatures are well formed but must not verify.
const RSAKeyPair& OtherKey() {
  static const auto key = RSAKeyPair::Generate();
  return *key;
}

// Returns the same instant at each call, so a token that expires at kNow + 1 stays valid however
// long the test takes.
JWT::Clock FixedClock() {
  return [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
}

JWTSettings Settings() {
  JWTSettings settings;
  settings.PublicKey = Key().PublicPEM();
  settings.Issuer = kIssuer;
  settings.Audience = kAudience;
  return settings;
}

// Passes every check under Settings and FixedClock. The expiry lies 60 seconds ahead, and there is
// no nbf or role claim, which the cases add as they need.
boost::json::object GoodClaims() {
  return {{"id", "user-1"}, {"iss", kIssuer}, {"aud", kAudience}, {"exp", kNow + 60}};
}

// Takes the claims by value, so the caller's object is untouched and calls can be nested. An
// existing claim is replaced and a new one is added.
boost::json::object With(boost::json::object claims, std::string_view key,
                         boost::json::value value) {
  claims[key] = std::move(value);
  return claims;
}

// Erasing a key that is not there does nothing, so a misspelt name would quietly return the claims
// unchanged.
boost::json::object Without(boost::json::object claims, std::string_view key) {
  claims.erase(key);
  return claims;
}

// Sets one of the unused low bits of a segment's last character: the same bytes, spelled
// differently. Segments whose length is a multiple of four have no such bits.
std::string WithStrayBits(std::string segment) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The segment must not be empty and must end in a character of this alphabet. A whole token may
  // be passed too; then the last character of its signature changes.
  const auto value = kAlphabet.find(segment.back());
  // Sets the lowest bit of the six the character stands for. With 16 bytes, five groups of three
  // give 20 characters and the last byte gives two more; the final one carries 2 data bits and 4
  // zero bits, so A (0) becomes B (1). A 256-byte signature also leaves one byte over, so it
  // behaves the same way.
  segment.back() = kAlphabet[value | 1U];
  return segment;
}

// Refused puts this before the reason. Errors about the id claim do not have it, and those cases
// spell out their whole text.
constexpr std::string_view kParseFailure = "failed to parse jwt token on <Validate> of <JWT>: ";

struct TokenCase {
  const char* name;
  // Called inside the test, so the key pair and the signatures are made while the test runs and
  // not when the suite is listed.
  std::function<std::string()> token;
  // The user id when the token is accepted; otherwise the whole error text.
  std::optional<std::string> user_id;
  // Compared when user_id is empty. Accept leaves it blank.
  std::string error;
};

class JWTValidateTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(JWTValidateTest, AcceptsOrRefuses) {
  const auto& c = GetParam();
  // A new verifier for each case, so no case can meet a token that another one left in a cache.
  const JWT jwt(Settings(), FixedClock());
  const auto result = jwt.Validate(c.token());
  if (c.user_id) {
    EXPECT_THAT(result, testing::IsOkAndHolds(*c.user_id));
  } else {
    // Ends the test before error() is called on a result that holds a value.
    ASSERT_FALSE(result.has_value()) << "accepted as " << *result;
    EXPECT_EQ(result.error().Text(), c.error);
    // The type matters apart from the text: whatever the reason, a refused token counts as
    // ErrNoAccess.
    EXPECT_TRUE(result.error().IsType(core::ErrNoAccess));
  }
}

std::string Refused(std::string_view reason) {
  return std::string(kParseFailure) + std::string(reason);
}

// The optional id serves cases such as EmptyId, where an accepted token must give "" and not an
// error.
TokenCase Accept(const char* name, std::function<std::string()> token, std::string id = "user-1") {
  return {name, std::move(token), std::move(id), {}};
}
TokenCase Refuse(const char* name, std::function<std::string()> token, std::string error) {
  return {name, std::move(token), std::nullopt, std::move(error)};
}

// Writes alg into the header and signs with that same algorithm, so the two agree. Cases that need
// them to differ call SignTokenWithHeader.
std::string RS(const boost::json::object& claims, std::string_view alg = "RS256") {
  return SignToken(claims, alg, &Key());
}

// The three RS algorithms are accepted by their exact names. The others are refused by name, even
// PS256, which is signed with the right RSA key. Two further groups cover the crit header and
// signatures that do not belong to the signed text.
INSTANTIATE_TEST_SUITE_P(
    Algorithms, JWTValidateTest,
    ::testing::Values(
        Accept("RS256", [] { return RS(GoodClaims()); }),
        Accept("RS384", [] { return RS(GoodClaims(), "RS384"); }),
        Accept("RS512", [] { return RS(GoodClaims(), "RS512"); }),
        // A MAC keyed with the public key text is the classic way to forge an RSA-checked
        // token; the algorithm must be refused before any key is used.
        Refuse(
            "HS256WithPublicKeyAsSecret",
            [] { return SignToken(GoodClaims(), "HS256", nullptr, Key().PublicPEM()); },
            Refused("unexpected signing method: HS256")),
        Refuse(
            "PS256", [] { return RS(GoodClaims(), "PS256"); },
            Refused("unexpected signing method: PS256")),
        Refuse(
            "None", [] { return SignToken(GoodClaims(), "none", nullptr); },
            Refused("unexpected signing method: none")),
        Refuse(
            "LowerCaseRS256",
            [] {
              // The signature is a genuine RS256 one, so the spelling of the name in the header is
              // the sole cause of the refusal.
              return SignTokenWithHeader({{"alg", "rs256"}}, GoodClaims(), "RS256", &Key());
            },
            Refused("unexpected signing method: rs256")),
        Refuse(
            "NoAlgorithm",
            [] {
              // A missing alg is reported like an unknown one, with an empty name after the colon.
              return SignTokenWithHeader({{"typ", "JWT"}}, GoodClaims(), "RS256", &Key());
            },
            Refused("unexpected signing method: ")),
        // No header extension is understood, so any critical one refuses the token.
        Refuse(
            "CriticalExtension",
            [] {
              // The header names x-unknown both as a member and as critical. The error repeats the
              // list as JSON.
              return SignTokenWithHeader(
                  {{"alg", "RS256"}, {"x-unknown", 1}, {"crit", boost::json::array{"x-unknown"}}},
                  GoodClaims(), "RS256", &Key());
            },
            Refused(R"(token has unsupported critical header parameters: ["x-unknown"])")),
        Refuse(
            "EmptyCriticalList",
            [] {
              // The presence of crit is enough to refuse; its list need not name anything.
              return SignTokenWithHeader({{"alg", "RS256"}, {"crit", boost::json::array{}}},
                                         GoodClaims(), "RS256", &Key());
            },
            Refused("token has unsupported critical header parameters: []")),
        Accept("UnknownButNotCriticalHeader",
               [] {
                 // The counterpart of the two cases above: the unknown members kid and x-note do
                 // no harm as long as crit does not list them.
                 return SignTokenWithHeader({{"alg", "RS256"}, {"kid", "k1"}, {"x-note", true}},
                                            GoodClaims(), "RS256", &Key());
               }),
        Refuse(
            "SignedByAnotherKey", [] { return SignToken(GoodClaims(), "RS256", &OtherKey()); },
            Refused("token signature is invalid")),
        Refuse(
            "ClaimsChangedAfterSigning",
            [] {
              const std::string token = RS(GoodClaims());
              // A token is header.payload.signature. The cut at first + 1 keeps the header with
              // its dot, and the cut at second starts with the dot before the signature, so just
              // the payload is exchanged.
              const auto first = token.find('.');
              const auto second = token.find('.', first + 1);
              const std::string forged = customer::testing::Base64URL(
                  boost::json::serialize(With(GoodClaims(), "id", "admin")));
              return token.substr(0, first + 1) + forged + token.substr(second);
            },
            Refused("token signature is invalid"))),
    ByName());

// The time limits differ at the edge: exp must lie after the clock, so kNow is refused and kNow +
// 0.5 accepted, while nbf may equal it. A missing exp is fine, but a missing issuer or audience is
// not, since Settings configures both. The iat claim has no influence. The id must be a string,
// which may be empty, and sub does not replace it.
INSTANTIATE_TEST_SUITE_P(
    Claims, JWTValidateTest,
    ::testing::Values(
        Accept("NoExpiry", [] { return RS(Without(GoodClaims(), "exp")); }),
        Accept("ExpiresInOneSecond", [] { return RS(With(GoodClaims(), "exp", kNow + 1)); }),
        Accept("FractionalExpiryAhead", [] { return RS(With(GoodClaims(), "exp", kNow + 0.5)); }),
        Refuse(
            "ExpiresNow", [] { return RS(With(GoodClaims(), "exp", kNow)); },
            Refused("token has invalid claims: token is expired")),
        Refuse(
            "Expired", [] { return RS(With(GoodClaims(), "exp", kNow - 3600)); },
            Refused("token has invalid claims: token is expired")),
        Refuse(
            "ExpiryAsText", [] { return RS(With(GoodClaims(), "exp", "tomorrow")); },
            Refused("token has invalid claims: exp claim has wrong type")),
        Accept("ValidFromNow", [] { return RS(With(GoodClaims(), "nbf", kNow)); }),
        Refuse(
            "NotValidYet", [] { return RS(With(GoodClaims(), "nbf", kNow + 1)); },
            Refused("token has invalid claims: token is not valid yet")),
        Accept("IssuedInTheFutureIsNotTested",
               [] { return RS(With(GoodClaims(), "iat", kNow + 99)); }),
        Accept("AudienceAmongOthers",
               [] {
                 // The audience may be a single string or a list; in a list it is enough that one
                 // entry matches.
                 return RS(With(GoodClaims(), "aud", boost::json::array{"other", kAudience}));
               }),
        Refuse(
            "AudienceListWithoutOurs",
            [] {
              // Both entries are valid strings, so the refusal rests on neither of them being the
              // configured audience.
              return RS(With(GoodClaims(), "aud", boost::json::array{"other", "more"}));
            },
            Refused("token has invalid claims: token has invalid audience")),
        Refuse(
            "AudienceDiffersInCase", [] { return RS(With(GoodClaims(), "aud", "Customer")); },
            Refused("token has invalid claims: token has invalid audience")),
        Refuse(
            "NoAudience", [] { return RS(Without(GoodClaims(), "aud")); },
            Refused("token has invalid claims: token has invalid audience")),
        Refuse(
            "WrongIssuer", [] { return RS(With(GoodClaims(), "iss", "https://evil.test")); },
            Refused("token has invalid claims: token has invalid issuer")),
        Refuse(
            "NoIssuer", [] { return RS(Without(GoodClaims(), "iss")); },
            Refused("token has invalid claims: token has invalid issuer")),
        Accept(
            "EmptyId", [] { return RS(With(GoodClaims(), "id", "")); }, ""),
        Refuse(
            "NumericId", [] { return RS(With(GoodClaims(), "id", 42)); },
            "data is empty or not a string on <Validate> of <JWT>"),
        Refuse(
            "NoId", [] { return RS(Without(GoodClaims(), "id")); },
            "data is empty or not a string on <Validate> of <JWT>"),
        Refuse(
            "SubjectIsNotId", [] { return RS(With(Without(GoodClaims(), "id"), "sub", "u")); },
            "data is empty or not a string on <Validate> of <JWT>")),
    ByName());

// These cases show the order of the checks. The number of segments comes first, then the decoding
// of the header; header faults are reported although the signature in those tokens is no real one.
// The signature is checked before the claims are decoded, which is why the last two cases have to
// sign their broken claims.
INSTANTIATE_TEST_SUITE_P(
    Garbled, JWTValidateTest,
    ::testing::Values(
        Refuse(
            "Empty", [] { return std::string(); },
            Refused("token is malformed: token contains an invalid number of segments")),
        Refuse(
            "OneSegment", [] { return std::string("abc"); },
            Refused("token is malformed: token contains an invalid number of segments")),
        Refuse(
            "FourSegments", [] { return RS(GoodClaims()) + ".x"; },
            Refused("token is malformed: token contains an invalid number of segments")),
        Refuse(
            "HeaderNotBase64", [] { return std::string("!!!.e30.c2ln"); },
            Refused("token is malformed: could not base64 decode header")),
        Refuse(
            "PaddedHeader",
            [] { return customer::testing::Base64URL(R"({"alg":"RS256"})") + "=.e30.c2ln"; },
            Refused("token is malformed: could not base64 decode header")),
        Refuse(
            "HeaderWithStrayBits",
            [] {
              // 16 bytes of header leave four unused bits in the last character.
              const std::string header = customer::testing::Base64URL(R"({"alg":"RS256"} )");
              return WithStrayBits(header) + ".e30.c2ln";
            },
            Refused("token is malformed: could not base64 decode header")),
        Refuse(
            "SignatureWithStrayBits",
            [] {
              // A 2048-bit signature is 256 bytes: four unused bits in the last character.
              return WithStrayBits(RS(GoodClaims()));
            },
            Refused("token is malformed: could not base64 decode signature")),
        Refuse(
            "HeaderNotJSON", [] { return customer::testing::Base64URL("not json") + ".e30.c2ln"; },
            Refused("token is malformed: could not JSON decode header")),
        Refuse(
            "HeaderIsArray",
            [] { return customer::testing::Base64URL(R"(["RS256"])") + ".e30.c2ln"; },
            Refused("token is malformed: could not JSON decode header")),
        Refuse(
            "SignatureNotBase64", [] { return RS(GoodClaims()) + "*"; },
            Refused("token is malformed: could not base64 decode signature")),
        Refuse(
            "SignatureMissing",
            [] {
              // Keeps the final dot, so there are still three segments and the last one is empty.
              // That fails as an invalid signature and not as a wrong number of segments.
              const std::string token = RS(GoodClaims());
              return token.substr(0, token.rfind('.') + 1);
            },
            Refused("token signature is invalid")),
        // Signed properly, so only the claims themselves can be at fault.
        Refuse(
            "SignedClaimsNotAnObject",
            [] {
              // SignCompact takes header and payload as raw text, which allows a payload that is
              // valid JSON but not an object.
              return customer::testing::SignCompact(R"({"alg":"RS256"})", R"(["id"])", "RS256",
                                                    &Key());
            },
            Refused("token is malformed: could not JSON decode claims")),
        Refuse(
            "SignedClaimsNotJSON",
            [] {
              // The payload is not JSON at all. The header names RS512 to agree with the algorithm
              // used for signing.
              return customer::testing::SignCompact(R"({"alg":"RS512"})", "id=1", "RS512", &Key());
            },
            Refused("token is malformed: could not JSON decode claims"))),
    ByName());

TEST(JWTTest, WithoutConfiguredIssuerOrAudienceTheseClaimsAreFree) {
  JWTSettings settings = Settings();
  // An empty setting turns its check off. The fixture needs both cleared, as GoodClaims is not
  // used here.
  settings.Issuer.clear();
  settings.Audience.clear();
  const JWT jwt(settings, FixedClock());
  // The first object has neither claim. The second has a foreign issuer and a number as audience,
  // which shows that even the type of an unchecked claim is not looked at.
  for (const auto& claims : {boost::json::object{{"id", "u"}},
                             boost::json::object{{"id", "u"}, {"iss", "x"}, {"aud", 7}}}) {
    const auto result = jwt.Validate(RS(claims));
    EXPECT_THAT(result, testing::IsOkAndHolds("u"));
  }
}

TEST(JWTTest, UsesTheRealClockByDefault) {
  // The sole verifier in these tests built without a clock, so it runs on system time and the
  // expiries below are counted from now and not from kNow.
  const JWT jwt(Settings());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // An hour on either side leaves room for a slow run.
  EXPECT_TRUE(jwt.Validate(RS(With(GoodClaims(), "exp", now + 3600))).has_value());
  EXPECT_FALSE(jwt.Validate(RS(With(GoodClaims(), "exp", now - 3600))).has_value());
}

// One verifier serves every request thread, again and again: no call may leave state behind
// that changes the verdict of the next one, whatever the algorithm or outcome before it.
TEST(JWTTest, OneVerifierGivesEveryCallItsOwnVerdictAcrossThreads) {
  const JWT jwt(Settings(), FixedClock());
  struct Expected {
    std::string token;
    bool accepted;
  };
  // Accepted and refused tokens alternate between algorithms and keys. A digest, key or error left
  // over from one call would therefore tend to change the verdict of the next.
  const std::vector<Expected> tokens = {
      {RS(GoodClaims()), true},
      {SignToken(GoodClaims(), "RS256", &OtherKey()), false},
      {RS(With(GoodClaims(), "id", "user-2"), "RS512"), true},
      {SignToken(GoodClaims(), "RS384", &OtherKey()), false},
      {RS(GoodClaims(), "RS384"), true},
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round) {
        // Each thread starts at another token and then walks round the five: thread 1 in round 3
        // takes index 4, and in round 4 index 0. The threads thus work on different tokens side by
        // side.
        const auto& expected = tokens[(t + round) % tokens.size()];
        // Mismatches are counted in an atomic and checked once after the join, which leaves a
        // single assertion on the main thread.
        if (jwt.Validate(expected.token).has_value() != expected.accepted) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

struct KeyCase {
  const char* name;
  // Called once for each case, when the settings are filled.
  std::function<std::string()> pem;
  std::string reason;  // empty when the key must verify tokens
};

class JWTKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(JWTKeyTest, ParsesOnceAndReportsTheSameFailureOnEveryCall) {
  const auto& c = GetParam();
  JWTSettings settings = Settings();
  settings.PublicKey = c.pem();
  const JWT jwt(settings, FixedClock());
  // The second call is the point: a key that could not be read must give the same error again, and
  // a good key must keep working.
  for (int call = 0; call < 2; ++call) {
    const auto result = jwt.Validate(RS(GoodClaims()));
    if (c.reason.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().Text();
    } else {
      ASSERT_FALSE(result.has_value());
      // The whole text is compared, and it differs from the prefix of token failures, so a
      // configuration error can be told from a bad token.
      EXPECT_EQ(result.error().Text(),
                "failed to parse rsa public key on <Validate> of <JWT>: " + c.reason);
    }
  }
}

// Expected for an empty text, for text without a PEM block and also for a private key in PEM form,
// since that is not one of the accepted block types.
constexpr const char* kNotPEM = "key must be a PEM encoded PKCS1 or PKIX public key";

// Four forms must work: a public key, a PKCS1 key, a certificate, and a block with other text
// before it. Keys of another kind, elliptic curve or RSA-PSS, are readable but get their own
// message.
INSTANTIATE_TEST_SUITE_P(
    Keys, JWTKeyTest,
    ::testing::Values(
        KeyCase{"SubjectPublicKeyInfo", [] { return Key().PublicPEM(); }, ""},
        KeyCase{"PKCS1", [] { return Key().PublicPKCS1PEM(); }, ""},
        KeyCase{"Certificate", [] { return Key().CertificatePEM(); }, ""},
        KeyCase{"TextBeforeTheBlock", [] { return "issuer key:\n" + Key().PublicPEM(); }, ""},
        KeyCase{"Empty", [] { return std::string(); }, kNotPEM},
        KeyCase{"NotPEM", [] { return std::string("ssh-rsa AAAAB3NzaC1yc2E"); }, kNotPEM},
        KeyCase{"PrivateKey", [] { return Key().PrivatePEM(); }, kNotPEM},
        KeyCase{"CorruptBody",
                [] {
                  std::string pem = Key().PublicPEM();
                  // Overwrites the first eight characters after the opening line. The markers and
                  // the length stay intact, so the block is found but its content cannot be
                  // decoded.
                  pem.replace(pem.find('\n') + 1, 8, "AAAAAAAA");
                  return pem;
                },
                "cannot decode the PUBLIC KEY block"},
        KeyCase{"EllipticCurveKey", [] { return customer::testing::ECPublicKeyPEM(); },
                "key is not a valid RSA public key"},
        KeyCase{"RSAPSSKey", [] { return RSAKeyPair::Generate("RSA-PSS")->PublicPEM(); },
                "key is not a valid RSA public key"}),
    ByName());

// A clock the test moves.
class MovableClock {
 public:
  // The returned function keeps a pointer to this object, so the MovableClock must outlive the JWT
  // that uses it. The tests declare it first for that reason.
  JWT::Clock Clock() {
    return [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_)); };
  }
  void Set(std::int64_t seconds) { now_ = seconds; }

 private:
  // Atomic so that the clock may be moved while another thread reads it.
  std::atomic<std::int64_t> now_{kNow};
};

// A size of 0 turns the cache off; other values bound the number of tokens kept.
JWTSettings CacheSettings(std::size_t size) {
  JWTSettings settings = Settings();
  settings.CacheSize = size;
  return settings;
}

TEST(JWTCacheTest, CachedTokenIsRefusedOnceItsExpiryPassesAndLeavesTheCache) {
  MovableClock clock;
  const JWT jwt(CacheSettings(16), clock.Clock());
  const std::string token = RS(With(GoodClaims(), "exp", kNow + 60));
  ASSERT_THAT(jwt.Validate(token), testing::IsOkAndHolds("user-1"));
  ASSERT_EQ(jwt.CachedTokens(), 1U);
  // One second before the expiry the token is still accepted, and at kNow + 60 exactly it is
  // refused. The times are the same as for a token that is not cached, so a cached entry must be
  // compared with the clock at each call.
  clock.Set(kNow + 59);
  EXPECT_THAT(jwt.Validate(token), testing::IsOkAndHolds("user-1"));
  clock.Set(kNow + 60);
  const auto expired = jwt.Validate(token);
  ASSERT_FALSE(expired.has_value());
  // The text must equal that of a first-time refusal, so a caller cannot tell whether the token
  // had been cached.
  EXPECT_EQ(expired.error().Text(), Refused("token has invalid claims: token is expired"));
  // The expired entry is dropped by the call that finds it and does not wait to be pushed out by
  // others.
  EXPECT_EQ(jwt.CachedTokens(), 0U);
}

TEST(JWTCacheTest, CachedTokenIsRefusedBeforeItsNotBeforeWhenTheClockGoesBack) {
  MovableClock clock;
  const JWT jwt(CacheSettings(16), clock.Clock());
  const std::string token = RS(With(GoodClaims(), "nbf", kNow));
  // Accepted while nbf equals the clock, which puts the token into the cache.
  ASSERT_TRUE(jwt.Validate(token).has_value());
  ASSERT_EQ(jwt.CachedTokens(), 1U);
  // Moving the clock back by one second makes the cached token too early again, so nbf has to be
  // kept with the entry as well as exp.
  clock.Set(kNow - 1);
  const auto early = jwt.Validate(token);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Text(), Refused("token has invalid claims: token is not valid yet"));
}

TEST(JWTCacheTest, TokenWithoutExpiryStaysAcceptedFromTheCache) {
  MovableClock clock;
  const JWT jwt(CacheSettings(16), clock.Clock());
  const std::string token = RS(Without(GoodClaims(), "exp"));
  ASSERT_TRUE(jwt.Validate(token).has_value());
  // Ten years of 365 days, or 315,360,000 seconds. An entry without exp must not be given an
  // expiry of its own.
  clock.Set(kNow + 10 * 365 * 24 * 3600);
  EXPECT_THAT(jwt.Validate(token), testing::IsOkAndHolds("user-1"));
  EXPECT_EQ(jwt.CachedTokens(), 1U);
}

// Once a token is cached, texts that share its beginning, its payload or its signature must
// still meet the full check.
TEST(JWTCacheTest, ForgeriesRelatedToACachedTokenAreRefused) {
  // The clock stands still, so no refusal below can be due to time.
  const JWT jwt(CacheSettings(16), FixedClock());
  const std::string token = RS(GoodClaims());
  ASSERT_TRUE(jwt.Validate(token).has_value());
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  // Header and payload with the dot between them, but without the dot before the signature.
  const std::string signed_part = token.substr(0, second);
  const std::string signature = token.substr(second + 1);
  std::string flipped = token;
  // Changes the tenth character of the signature, well away from its end, so the text still
  // decodes and what fails is the signature. The choice between A and B makes sure that the
  // character really differs.
  flipped[second + 10] = flipped[second + 10] == 'A' ? 'B' : 'A';
  const std::string admin_payload =
      customer::testing::Base64URL(boost::json::serialize(With(GoodClaims(), "id", "admin")));

  // Each entry shares a part with the cached token. Cutting the other key's token at second + 1
  // works because both tokens have the same header and claims, hence the same length up to that
  // dot.
  const std::vector<std::pair<const char*, std::string>> forgeries = {
      {"LongerWithTheSamePrefix", token + "A"},
      {"Truncated", token.substr(0, token.size() - 4)},
      {"SignedPartOnly", signed_part + "."},
      {"SignatureFlipped", flipped},
      {"PayloadWithAnotherKeysSignature",
       signed_part + "." + SignToken(GoodClaims(), "RS256", &OtherKey()).substr(second + 1)},
      {"SamePayloadWithoutAlgorithm", customer::testing::Base64URL(R"({"alg":"none"})") +
                                          token.substr(first, second - first) + "."},
      {"OtherPayloadWithTheCachedSignature",
       token.substr(0, first + 1) + admin_payload + "." + signature},
  };
  for (const auto& [name, forged] : forgeries) {
    EXPECT_FALSE(jwt.Validate(forged).has_value()) << name;
  }
  // Still one entry: no refused text was added, and the genuine token was not pushed out by them.
  EXPECT_EQ(jwt.CachedTokens(), 1U);
  EXPECT_THAT(jwt.Validate(token), testing::IsOkAndHolds("user-1"));
}

TEST(JWTCacheTest, NeverGrowsPastItsBoundUnderAFloodOfDistinctValidTokens) {
  constexpr std::size_t kBound = 8;
  const JWT jwt(CacheSettings(kBound), FixedClock());
  // 64 tokens against a bound of 8 force many evictions. The id differs each time, so each token
  // is a new entry and the answer must carry its own id.
  for (int i = 0; i < 64; ++i) {
    const std::string id = "user-" + std::to_string(i);
    ASSERT_THAT(jwt.Validate(RS(With(GoodClaims(), "id", boost::json::string(id)))),
                testing::IsOkAndHolds(id));
    // Checked after each addition, because a bound that is exceeded for a while and restored later
    // would not show at the end.
    ASSERT_LE(jwt.CachedTokens(), kBound);
  }
  // Equal and not just below: evicting must make room for the new token without emptying the
  // cache.
  EXPECT_EQ(jwt.CachedTokens(), kBound);
}

TEST(JWTCacheTest, LongTokensAndAZeroSizeAreNeverCached) {
  const JWT jwt(CacheSettings(16), FixedClock());
  // The padding claim has 8192 characters, and base64 adds a third, so the token is well above 8
  // KiB.
  const std::string long_token =
      RS(With(GoodClaims(), "pad", boost::json::string(std::string(8 << 10, 'x'))));
  // Guards the premise of the test: if the token were shorter, an empty cache would prove nothing
  // about length.
  ASSERT_GT(long_token.size(), 8U << 10);
  // A token too long for the cache is still verified and accepted; it just pays for the full check
  // each time.
  EXPECT_TRUE(jwt.Validate(long_token).has_value());
  EXPECT_EQ(jwt.CachedTokens(), 0U);

  const JWT uncached(CacheSettings(0), FixedClock());
  EXPECT_TRUE(uncached.Validate(RS(GoodClaims())).has_value());
  EXPECT_EQ(uncached.CachedTokens(), 0U);
}

void RaceOneCache(const std::vector<std::string>& tokens, std::size_t bound);

// Many request threads hit, add and evict at once; a cache shared without its lock corrupts
// its lists and hands back another token's claims, loses entries or crashes. Hits (which move
// their entry to the front) dominate, as they do in service, so the threads meet inside the
// cache rather than in the signature check.
TEST(JWTCacheTest, RequestThreadsShareItSafely) {
  constexpr int kTokens = 8;
  // Below the number of tokens, so that once all eight have been used some must have been evicted.
  constexpr std::size_t kBound = 6;
  std::vector<std::string> tokens;
  // Signed once, before the threads start, so the races are spent on Validate and not on signing.
  for (int i = 0; i < kTokens; ++i) {
    tokens.push_back(
        RS(With(GoodClaims(), "id", boost::json::string("user-" + std::to_string(i)))));
  }
  // Several rounds, each on a fresh cache: one round alone often misses the race.
  for (int race = 0; race < 6; ++race) {
    SCOPED_TRACE(race);
    RaceOneCache(tokens, kBound);
  }
}

void RaceOneCache(const std::vector<std::string>& tokens, std::size_t bound) {
  // Must be greater than 3, because the choice below takes a remainder by kTokens - 3.
  const int kTokens = static_cast<int>(tokens.size());
  const JWT jwt(CacheSettings(bound), FixedClock());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // The first three tokens are the hot ones. With eight tokens, thread 2 in round 300 takes 3
      // + (2 + 3) % 5, which is token 3, and in round 301 it takes 303 % 3, which is token 0. Over
      // 20,000 rounds each thread goes through all the cold tokens many times.
      for (int round = 0; round < 20'000; ++round) {
        // Mostly the hot tokens; one round in a hundred a cold one (a miss and an eviction).
        const int i = round % 100 == 0 ? 3 + (t + round / 100) % (kTokens - 3) : (t + round) % 3;
        const auto result = jwt.Validate(tokens[i]);
        // Comparing the id catches an entry that returns the claims of another token, which a
        // check for success alone would miss.
        if (!result || *result != "user-" + std::to_string(i)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // By now more distinct tokens than the bound have been used, so the cache must be exactly full.
  // A smaller number would mean lost entries and a larger one a missed eviction.
  EXPECT_EQ(jwt.CachedTokens(), bound);
}

struct ManagerCase {
  const char* name;
  std::string claim_name;
  // The configured roles that count as manager; the values in the token are compared with these.
  std::vector<std::string> roles;
  std::optional<boost::json::value> claim;  // under claim_name; absent when empty
  bool is_manager;
};

class JWTManagerTest : public ::testing::TestWithParam<ManagerCase> {};

TEST_P(JWTManagerTest, ManagerFlagFollowsTheRoleClaim) {
  const auto& c = GetParam();
  JWTSettings settings = Settings();
  settings.ManagerClaim = c.claim_name;
  settings.ManagerRoles = c.roles;
  const JWT jwt(settings, FixedClock());
  auto claims = GoodClaims();
  // With no claim name configured, the role is put under "role". The case then shows that an empty
  // name switches the flag off, even though the token does carry an admin role.
  if (c.claim) claims[c.claim_name.empty() ? "role" : c.claim_name] = *c.claim;
  const auto result = jwt.ValidateClaims(RS(claims));
  // The token must be accepted in every case: a missing, foreign or wrongly typed role lowers the
  // flag but does not refuse the token.
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->user_id, "user-1");
  EXPECT_EQ(result->is_manager, c.is_manager);
}

// Read from the defaults of JWTSettings and not written out again. The cases need "admin" and
// "manager" among them, but not "user".
const std::vector<std::string> kDefaultRoles = JWTSettings{}.ManagerRoles;

// Roles match by exact spelling, so "Admin" does not count. A list is enough if one entry matches,
// and a number is no role. Configured roles replace the defaults, so "admin" has no effect when
// just "billing" is set.
INSTANTIATE_TEST_SUITE_P(
    Roles, JWTManagerTest,
    ::testing::Values(
        ManagerCase{"Admin", "role", kDefaultRoles, "admin", true},
        ManagerCase{"Manager", "role", kDefaultRoles, "manager", true},
        ManagerCase{"User", "role", kDefaultRoles, "user", false},
        ManagerCase{"RoleInCapitals", "role", kDefaultRoles, "Admin", false},
        ManagerCase{"ListHoldingManager", "role", kDefaultRoles,
                    boost::json::array{"user", "manager"}, true},
        ManagerCase{"ListWithoutManager", "role", kDefaultRoles, boost::json::array{"user"}, false},
        ManagerCase{"NoRole", "role", kDefaultRoles, std::nullopt, false},
        ManagerCase{"RoleIsNumber", "role", kDefaultRoles, 1, false},
        ManagerCase{"OwnClaimAndRoles", "groups", {"billing"}, boost::json::array{"billing"}, true},
        ManagerCase{"DefaultRoleUnderOwnRoles", "role", {"billing"}, "admin", false},
        ManagerCase{"NoClaimConfigured", "", kDefaultRoles, "admin", false},
        // A stray comma in the configured roles must not turn a blank role into a manager.
        ManagerCase{"BlankRoleAgainstBlankConfigured", "role", {"admin", ""}, "", false},
        ManagerCase{
            "BlankRoleInListAgainstBlankConfigured", "role", {""}, boost::json::array{""}, false}),
    ByName());

}  // namespace
}  // namespace customer::http
