/*
 * Runs the function that NewAuthenticator returns against signed tokens and against headers it
 * must refuse. Token signs claims with the private half of the key pair whose public half NewJWT
 * configures, so a plain Token is accepted and a refusal comes from what the case changed. Call
 * puts the scheme and the header into an AuthenticationInput. The refusal cases compare the whole
 * error text, so a change of wording in the checked code fails here too.
 */
#include "http/authenticator.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/matchers.h"
#include "support/token_signer.h"

namespace customer::http {
namespace {

using customer::testing::RSAKeyPair;

// Generated at the first call and kept for the whole run. Token and NewJWT must see the same pair,
// or no signature made here would verify.
const RSAKeyPair& Key() {
  static const auto key = RSAKeyPair::Generate();
  return *key;
}

std::shared_ptr<const JWT> NewJWT() {
  // No clock is passed, and the tokens of Token carry no expiry, so these tests do not depend on
  // the time of the run.
  JWTSettings settings;
  settings.PublicKey = Key().PublicPEM();
  settings.Issuer = "issuer";
  settings.Audience = "customer";
  return std::make_shared<const JWT>(settings);
}

std::string Token(boost::json::object extra = {}) {
  boost::json::object claims{{"id", "user-7"}, {"iss", "issuer"}, {"aud", "customer"}};
  // An extra claim replaces a default of the same name: {"id", 42} turns the id from "user-7" into
  // a number and leaves the issuer and audience valid.
  for (auto& [key, value] : extra) claims[key] = value;
  return customer::testing::SignToken(claims, "RS256", &Key());
}

core::Result<Identity> Call(const AuthenticationFunc& authenticate, std::string scheme,
                            std::string_view authorization) {
  // The authorization is a view, so its text must live until the call returns. A temporary such as
  // "Bearer " + token does, since it lasts to the end of the caller's full expression.
  return authenticate(core::Context::Background(),
                      AuthenticationInput{std::move(scheme), authorization, {"read"}});
}

TEST(AuthenticatorTest, ValidTokenGivesTheIdentityWithTheRawToken) {
  const auto authenticate = NewAuthenticator(NewJWT());
  const std::string token = Token({{"role", "manager"}});
  const auto identity = Call(authenticate, "Bearer", "Bearer " + token);
  // The streamed text is evaluated after a failed check and not otherwise, so error() is not
  // called on a result that holds a value.
  ASSERT_TRUE(identity.has_value()) << identity.error().Text();
  EXPECT_EQ(identity->user_id, "user-7");
  EXPECT_EQ(identity->access_token, token);
  EXPECT_EQ(identity->scopes, std::vector<std::string>{"read"});
  EXPECT_TRUE(identity->is_manager);

  // Without a role claim the token is still accepted; what changes is the manager flag.
  const auto plain_user = Call(authenticate, "Bearer", "Bearer " + Token());
  ASSERT_TRUE(plain_user.has_value());
  EXPECT_FALSE(plain_user->is_manager);
}

// The scheme's name is case-insensitive; the token after it is taken as it comes.
TEST(AuthenticatorTest, SchemeNameMatchesInAnyCase) {
  const auto authenticate = NewAuthenticator(NewJWT());
  const std::string token = Token();
  for (const char* scheme : {"Bearer ", "bearer ", "BEARER ", "bEaReR "}) {
    const auto identity = Call(authenticate, "Bearer", scheme + token);
    ASSERT_TRUE(identity.has_value()) << scheme << ": " << identity.error().Text();
    EXPECT_EQ(identity->access_token, token);
  }
}

struct RefusalCase {
  const char* name;
  std::string scheme;
  // Header and error are functions because some of them contain a signed token, which is then made
  // while the test runs and not while the cases are listed.
  std::function<std::string()> header;
  std::function<std::string()> error;
};

class AuthenticatorRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AuthenticatorRefusalTest, RefusesWithTheTextOfTheFailure) {
  const auto& c = GetParam();
  const auto authenticate = NewAuthenticator(NewJWT());
  // Kept in a local because Call takes a view of it.
  const std::string header = c.header();
  const auto result = Call(authenticate, c.scheme, header);
  ASSERT_THAT(result, testing::ErrorIs(core::ErrNoAccess));
  // For SchemeWithATypo, c.error() signs a second token, so the comparison needs the same claims
  // and key to give the same text twice. RS256 signatures have no random part, which makes that
  // possible.
  EXPECT_EQ(result.error().Text(), c.error());
}

// Wraps a fixed text as a function, so that fixed and computed cases share one field type. The
// lambda holds its own copy of the text.
std::function<std::string()> Is(std::string text) {
  return [text] { return text; };
}

INSTANTIATE_TEST_SUITE_P(
    Headers, AuthenticatorRefusalTest,
    ::testing::Values(
        RefusalCase{"NoHeader", "Bearer", Is(""), Is("failed to parse jws from request header: ")},
        RefusalCase{"LowerCaseWithoutSpace", "Bearer", Is("bearer"),
                    Is("failed to parse jws from request header: bearer")},
        RefusalCase{"SchemeWithATypo", "Bearer", [] { return "Bearr " + Token(); },
                    [] { return "failed to parse jws from request header: Bearr " + Token(); }},
        RefusalCase{"WordWithoutSpace", "Bearer", Is("Bearer"),
                    Is("failed to parse jws from request header: Bearer")},
        RefusalCase{"OtherScheme", "Bearer", Is("Basic dXNlcjpwYXNz"),
                    Is("failed to parse jws from request header: Basic dXNlcjpwYXNz")},
        RefusalCase{"BearerWithoutToken", "Bearer", Is("Bearer "),
                    Is("failed to parse jwt token on <Validate> of <JWT>: token is malformed: "
                       "token contains an invalid number of segments")},
        // The token is taken as it comes, so a second space makes it unreadable.
        RefusalCase{"TwoSpaces", "Bearer", [] { return "Bearer  " + Token(); },
                    Is("failed to parse jwt token on <Validate> of <JWT>: token is malformed: "
                       "could not base64 decode header")},
        RefusalCase{"SchemeNameInLowerCase", "bearer", [] { return "Bearer " + Token(); },
                    Is("security scheme bearer != 'Bearer'")},
        RefusalCase{"NumericId", "Bearer",
                    [] {
                      // The signature, issuer and audience are good here, so the refusal comes
                      // from the type of the id.
                      return "Bearer " + Token({{"id", 42}});
                    },
                    Is("data is empty or not a string on <Validate> of <JWT>")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AuthenticatorTest, WithoutTokenUtilityEveryCallFailsAsInvalidArguments) {
  // Creating the authenticator from a null pointer must succeed; the failure shows at the call,
  // with ErrInvalidArgs and not the ErrNoAccess of a refused token.
  const auto authenticate = NewAuthenticator(nullptr);
  const auto result = Call(authenticate, "Bearer", "Bearer " + Token());
  ASSERT_THAT(result, testing::ErrorIs(core::ErrInvalidArgs));
  EXPECT_EQ(result.error().Text(), "jwt util is nil: invalid arguments");
}

}  // namespace
}  // namespace customer::http
