// The token check on any text. Two kinds of input, chosen by the first byte:
//   even: the rest is the Authorization header of a request, checked as the validator checks
//         it (the "Bearer " prefix, then decode and verify);
//   odd:  the rest is a header JSON, a newline, and a claims JSON, signed here with the
//         harness's own key by the algorithm the first byte names, so the fuzzer gets past the
//         signature to the header and claim checks.
// Properties: a token is accepted only when signed with the configured key by the RSA PKCS#1
// v1.5 algorithm its header names; an accepted token's text has one spelling only (any other
// base64url spelling of the same bytes is refused).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "http/authenticator.h"
#include "http/jwt.h"
#include "support/token_signer.h"

namespace {

namespace http = customer::http;
using customer::testing::RSAKeyPair;

constexpr std::int64_t kNow = 1'700'000'000;

// Signing algorithms the odd inputs may use; only the first three can be accepted.
constexpr std::string_view kSigningAlgorithms[] = {"RS256", "RS384", "RS512", "PS256",
                                                   "HS256", "RS256", "RS256", "RS256"};

struct Fixture {
  // 1024 bits keep signing quick; the check does not depend on the size.
  std::shared_ptr<const RSAKeyPair> key = RSAKeyPair::Generate("RSA", 1024);
  std::shared_ptr<const http::JWT> jwt;
  http::AuthenticationFunc authenticate;

  Fixture() {
    http::JWTSettings settings;
    settings.PublicKey = key->PublicPEM();
    settings.Issuer = "fuzz-issuer";
    settings.Audience = "fuzz-audience";
    jwt = std::make_shared<const http::JWT>(
        settings, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); });
    authenticate = http::NewAuthenticator(jwt);
  }
};

const Fixture& TheFixture() {
  static const auto* fixture = new Fixture();
  return *fixture;
}

// The same token with one more bit set in the last character of its signature, where
// base64url has bits beyond the final byte; nothing when the segment has none spare.
std::optional<std::string> OtherSpelling(std::string token) {
  const auto dot = token.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::size_t length = token.size() - dot - 1;
  if (length % 4 == 0 || length % 4 == 1) return std::nullopt;
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  char& last = token.back();
  const auto index = kAlphabet.find(last);
  if (index == std::string_view::npos) return std::nullopt;
  last = kAlphabet[index ^ 1];  // the lowest bit is always beyond the final byte
  return token;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Fixture& fixture = TheFixture();
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  if ((data[0] & 1) == 0) {
    const http::AuthenticationInput input{"Bearer", rest, {}};
    auto identity = fixture.authenticate(customer::core::Context::Background(), input);
    // Nothing but text from the fuzzer: it cannot sign, so nothing it writes is accepted.
    FUZZ_CHECK(!identity.has_value(), "an unsigned token was accepted");
    return 0;
  }

  const std::string_view algorithm = kSigningAlgorithms[(data[0] >> 1) & 7];
  const auto newline = rest.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view header = rest.substr(0, newline);
  const std::string_view claims = rest.substr(newline + 1);
  const std::string secret = fixture.key->PublicPEM();
  const std::string token = customer::testing::SignCompact(
      header, claims, algorithm, algorithm.starts_with("HS") ? nullptr : fixture.key.get(), secret);

  auto accepted = fixture.jwt->ValidateClaims(token);
  if (!accepted) return 0;
  FUZZ_CHECK(algorithm.starts_with("RS"), "a token not signed by RSA PKCS#1 v1.5 was accepted");
  FUZZ_CHECK(header.find(algorithm) != std::string_view::npos,
             "a token signed by another algorithm than its header names was accepted");
  if (auto other = OtherSpelling(token)) {
    FUZZ_CHECK(!fixture.jwt->ValidateClaims(*other).has_value(),
               "a second spelling of an accepted token was accepted");
  }
  return 0;
}
