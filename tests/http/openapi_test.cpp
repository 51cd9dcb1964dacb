/*
 * Checks the OpenAPI layer from both ends: what the embedded API description declares, and how
 * parsing, request validation and response checking behave on small documents written inline. The
 * tests on the embedded description load it through one helper and look operations up by id, while
 * the others parse a JSON literal and feed it requests or answers. Cases mostly sit in tables
 * whose rows are named through SCOPED_TRACE, so a failure shows which row broke. Parsing and
 * validation return either a value or an error, and a test must establish which one it has before
 * reading it. Operations are borrowed from the parsed document, which has to stay alive while they
 * are in use.
 */
#include "http/openapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "http/validator.h"

namespace customer::http {
namespace {

using ::testing::HasSubstr;

// One row of the expected API surface. When secured is false, the operation must carry no security
// requirement at all, not merely an optional one.
struct OperationCase {
  const char* method;
  const char* path;
  const char* operation_id;
  bool secured;
};

// The API's whole surface: every operation, where it lives and whether it needs a token.
// GET /accounts is a manager route and needs one like the rest.
const OperationCase kOperations[] = {
    {"DELETE", "/account", "DeleteAccount", true},
    {"GET", "/account", "GetAccount", true},
    {"PATCH", "/account", "ChangeAccount", true},
    {"POST", "/account", "AddAccount", true},
    {"DELETE", "/account/{userId}", "DeleteDirectAccount", true},
    {"GET", "/account/{userId}", "GetDirectAccount", true},
    {"PATCH", "/account/{userId}", "SetAccountVerificationStatus", true},
    {"GET", "/accounts", "PaginationAccounts", true},
    {"DELETE", "/cart", "RemoveFromCart", true},
    {"PATCH", "/cart", "Add2cart", true},
    {"POST", "/cart/pay", "PayCart", true},
    {"GET", "/currencies", "GetCurrencies", false},
    {"PUT", "/currencies", "UpdateCurrencies", true},
    {"GET", "/history", "GetHistory", true},
    {"POST", "/history/ltv", "CalculateLTV", true},
    {"GET", "/recent", "GetRecentTariffs", true},
    {"POST", "/sendReport", "SendReport", true},
    {"PATCH", "/wallet", "ChangeCurrency", true},
    {"POST", "/wallet", "RequestMoney", true},
};

// Loads the embedded document for the tests below. ASSERT macros return void and so cannot be used
// in a function with a result; a failure is recorded here with EXPECT and nullptr is returned,
// which is why callers assert on the pointer before using it.
std::shared_ptr<const openapi::Document> Embedded() {
  auto document = GetSwagger();
  // The streamed text is evaluated only when the expectation fails. This matters because error()
  // may be called only when there is no value.
  EXPECT_TRUE(document.has_value()) << document.error().Text();
  return document ? *document : nullptr;
}

// Linear search by operation id, giving nullptr when nothing matches. The result points into the
// document, so the caller must hold the shared_ptr for as long as it uses the operation.
const openapi::Operation* Find(const openapi::Document& document, std::string_view id) {
  for (const auto& operation : document.Operations()) {
    if (operation.operation_id == id) return &operation;
  }
  return nullptr;
}

// The check works in both directions. The ids in the table are distinct, so equal counts plus a
// hit for each row mean that the document holds no operation the table lacks. Adding an endpoint
// to the description therefore needs a new row here.
TEST(EmbeddedDocumentTest, DeclaresEveryOperationWithItsSecurity) {
  const auto document = Embedded();
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(document->Operations().size(), std::size(kOperations));
  for (const auto& expected : kOperations) {
    SCOPED_TRACE(expected.operation_id);
    const auto* operation = Find(*document, expected.operation_id);
    // A missing operation ends the whole test, since the lines below dereference the pointer;
    // later rows are then not checked.
    ASSERT_NE(operation, nullptr);
    EXPECT_EQ(operation->method, expected.method);
    EXPECT_EQ(operation->path, expected.path);
    // The outer list of security holds alternatives, and each alternative is a list of pairs of
    // scheme name and scopes. A secured operation must have exactly one alternative with one
    // scheme, Bearer, and no scopes. A second alternative would open another way in and fails the
    // size check.
    if (expected.secured) {
      ASSERT_EQ(operation->security.size(), 1u);
      ASSERT_EQ(operation->security[0].size(), 1u);
      EXPECT_EQ(operation->security[0][0].first, "Bearer");
      EXPECT_TRUE(operation->security[0][0].second.empty());
    } else {
      EXPECT_TRUE(operation->security.empty());
    }
  }
  // Lookup uses the name under which the scheme is declared, "Bearer", whereas the lower-case
  // "bearer" below is the HTTP authentication scheme inside that declaration.
  const auto* bearer = document->FindSecurityScheme("Bearer");
  ASSERT_NE(bearer, nullptr);
  EXPECT_EQ(bearer->type, "http");
  EXPECT_EQ(bearer->scheme, "bearer");
}

TEST(EmbeddedDocumentTest, PagingParametersCarryDefaultsAndAreNotExploded) {
  const auto document = Embedded();
  ASSERT_NE(document, nullptr);
  for (const char* id : {"PaginationAccounts", "GetHistory"}) {
    SCOPED_TRACE(id);
    const auto* operation = Find(*document, id);
    ASSERT_NE(operation, nullptr);
    // Indexes the parameters by name so that their order in the document does not matter. The
    // pointers refer to the operation's own list and nothing is copied.
    std::map<std::string, const openapi::Parameter*> by_name;
    for (const auto& parameter : operation->parameters) by_name[parameter.name] = &parameter;
    // Has to come before the lookups below: operator[] on a missing name would insert a null
    // pointer, which the loop would then dereference.
    ASSERT_TRUE(by_name.contains("page") && by_name.contains("limit"));
    // Defaults are kept as text, so the comparison is with "1" and not with the number 1.
    EXPECT_EQ(by_name["page"]->default_text, "1");
    EXPECT_EQ(by_name["limit"]->default_text, "100");
    for (const auto* parameter : {by_name["page"], by_name["limit"]}) {
      EXPECT_EQ(parameter->in, "query");
      EXPECT_EQ(parameter->type, "integer");
      // Query parameters explode by default in OpenAPI, so false here shows that the document's
      // explicit setting survives parsing. The Add2cart parameter further down covers the opposite
      // value.
      EXPECT_FALSE(parameter->explode);
      EXPECT_FALSE(parameter->required);
    }
  }
  const auto* cart = Find(*document, "Add2cart");
  ASSERT_NE(cart, nullptr);
  ASSERT_EQ(cart->parameters.size(), 1u);
  EXPECT_TRUE(cart->parameters[0].required);
  EXPECT_TRUE(cart->parameters[0].explode);
}

TEST(EmbeddedDocumentTest, OnlyTheLifetimeValueBodyIsRequired) {
  const auto document = Embedded();
  ASSERT_NE(document, nullptr);
  for (const auto& operation : document->Operations()) {
    // Operations without a body have nothing to compare and are passed over.
    if (!operation.request_body) continue;
    SCOPED_TRACE(operation.operation_id);
    // Comparing the two booleans covers both directions: CalculateLTV must require its body, and
    // any other operation with a body must leave it optional.
    EXPECT_EQ(operation.request_body->required, operation.operation_id == "CalculateLTV");
    ASSERT_EQ(operation.request_body->content.size(), 1u);
    EXPECT_EQ(operation.request_body->content[0].name, "application/json");
  }
}

struct LookupCase {
  const char* method;
  const char* path;
  std::optional<std::string> operation_id;  // nothing: the failure below
  // Read only when operation_id is empty, so rows that expect a match can leave it out.
  openapi::LookupFailure failure = openapi::LookupFailure::kNoMatchingPath;
};

TEST(EmbeddedDocumentTest, FindsOperationsByMethodAndRawPath) {
  const auto document = Embedded();
  ASSERT_NE(document, nullptr);
  // The rows separate the two failures. GET /history/ltv hits a known path that offers just POST,
  // so the method is at fault; HEAD is not answered by GET, and "get" shows that methods are
  // case-sensitive. A template parameter takes exactly one non-empty segment: "abc" fits {userId},
  // but the empty segment in "/account/" and the two in "a/b" do not. A trailing slash is not
  // ignored either, as "/accounts/" shows.
  const LookupCase cases[] = {
      {"GET", "/account", "GetAccount"},
      {"GET", "/account/abc", "GetDirectAccount"},
      {"POST", "/history/ltv", "CalculateLTV"},
      {"GET", "/history/ltv", std::nullopt, openapi::LookupFailure::kMethodNotAllowed},
      {"HEAD", "/currencies", std::nullopt, openapi::LookupFailure::kMethodNotAllowed},
      {"GET", "/account/", std::nullopt, openapi::LookupFailure::kNoMatchingPath},
      {"GET", "/account/a/b", std::nullopt, openapi::LookupFailure::kNoMatchingPath},
      {"GET", "/accounts/", std::nullopt, openapi::LookupFailure::kNoMatchingPath},
      {"get", "/account", std::nullopt, openapi::LookupFailure::kMethodNotAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto match = document->FindOperation(c.method, c.path);
    if (c.operation_id) {
      ASSERT_TRUE(match.has_value());
      EXPECT_EQ(match->operation->operation_id, *c.operation_id);
    } else {
      ASSERT_FALSE(match.has_value());
      EXPECT_EQ(match.error(), c.failure);
    }
  }
  auto direct = document->FindOperation("DELETE", "/account/a%20b");
  ASSERT_TRUE(direct.has_value());
  ASSERT_EQ(direct->path_params.size(), 1u);
  EXPECT_EQ(direct->path_params[0].first, "userId");
  EXPECT_EQ(direct->path_params[0].second, "a%20b");  // raw: the route's binder decodes it
}

// An unusable document and a fragment of the message that parsing it must produce.
struct BrokenDocumentCase {
  const char* name;
  const char* text;
  const char* error;
};

TEST(DocumentParseTest, RefusesDocumentsItCannotUse) {
  // Each text gets past the check of the row before it in kind: the second is valid JSON with the
  // wrong version, and the rest have a good version but a bad reference or scheme. The file
  // reference is reported as a cleaned path, so "./shared/params.json#/id" becomes
  // "shared/params.json". The last two show that references and scheme names are resolved while
  // parsing, not at the first request.
  const BrokenDocumentCase cases[] = {
      {"NotJSON", "{", "invalid JSON"},
      {"NotOpenAPI3", R"({"swagger":"2.0","paths":{}})", "unsupported OpenAPI version"},
      {"ReferenceToAnotherDocument",
       R"({"openapi":"3.0.1","paths":{"/a":{"get":{"parameters":[{"$ref":"./shared/params.json#/id"}]}}}})",
       "path not found: shared/params.json"},
      {"DanglingReference",
       R"({"openapi":"3.0.1","paths":{"/a":{"post":{"requestBody":{"content":{"application/json":
          {"schema":{"$ref":"#/components/schemas/Missing"}}}}}}}})",
       "reference #/components/schemas/Missing points at nothing"},
      {"UndeclaredScheme",
       R"({"openapi":"3.0.1","paths":{"/a":{"get":{"security":[{"Key":[]}]}}}})",
       "security scheme \"Key\" is not declared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = openapi::Document::Parse(c.text);
    ASSERT_FALSE(document.has_value());
    EXPECT_THAT(document.error().Text(), HasSubstr(c.error));
  }
}

// A small document with two ways in, to show how the security check combines failures.
constexpr const char* kTwoSchemes = R"({
  "openapi": "3.0.1",
  "paths": {
    "/either": {"get": {"security": [{"First": []}, {"Second": ["read"]}]}},
    "/both": {"get": {"security": [{"First": [], "Second": []}]}},
    "/optional": {"get": {"security": [{"First": []}, {}]}},
    "/item/{id}": {"get": {"parameters": [
      {"name": "id", "in": "path", "required": true, "schema": {"type": "integer", "minimum": 1}},
      {"name": "X-Mode", "in": "header", "required": true, "schema": {"type": "string", "enum": ["a", "b"]}},
      {"name": "tags", "in": "query", "explode": false,
       "schema": {"type": "array", "items": {"type": "string"}, "maxItems": 2}}]}}
  },
  "components": {"securitySchemes": {
    "First": {"type": "http", "scheme": "bearer"},
    "Second": {"type": "apiKey", "in": "header", "name": "X-Key"}}}
})";

// Runs the validator on kTwoSchemes with a scripted authenticator that records what it was asked.
// GoogleTest builds a new fixture for each test, so the recordings start empty.
class ValidatorFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto document = openapi::Document::Parse(kTwoSchemes);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so validator_ is never
    // dereferenced while empty.
    ASSERT_TRUE(document.has_value()) << document.error().Text();
    // The validator can be built only once the document has parsed, hence the optional and
    // emplace. The callback captures this, which holds because the fixture owns the validator and
    // the vectors it writes to.
    validator_.emplace(*document, [this](const core::Context&, const AuthenticationInput& input) {
      // Recorded before the decision, so refused attempts are counted too. The two vectors grow
      // together: the same index in both describes the same call.
      calls_.push_back(input.scheme_name);
      scopes_seen_.push_back(input.scopes);
      // The Authorization text chooses which scheme passes: "let First in" satisfies First and
      // makes Second refuse. One header can therefore drive each combination, although Second is
      // declared as an API key in another header.
      if (input.authorization == "let " + input.scheme_name + " in") {
        return core::Result<Identity>(Identity{input.scheme_name + "-user", "t", {}, false});
      }
      return core::Result<Identity>(core::Fail(input.scheme_name + " refused", core::ErrNoAccess));
    });
  }

  // Sends a GET through the validator, leaving the header out when authorization is empty. The
  // request is kept in request_ because validation stores the identity on it and tests read it
  // afterwards; another call replaces it.
  std::expected<const openapi::Operation*, HTTPError> Validate(std::string target,
                                                               std::string authorization = {}) {
    request_ = Request("GET", target);
    if (!authorization.empty()) request_.AddHeader("Authorization", authorization);
    return validator_->Validate(request_);
  }

  std::optional<RequestValidator> validator_;
  std::vector<std::string> calls_;
  std::vector<std::vector<std::string>> scopes_seen_;
  Request request_;
};

// The text fits neither scheme, so both alternatives are tried in document order and their
// refusals are joined with " | ". Scopes travel with their scheme: the second call is the one for
// Second and carries "read".
TEST_F(ValidatorFixtureTest, EveryFailedAlternativeIsReported) {
  auto result = Validate("/either", "nothing useful");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().status, 403);
  EXPECT_EQ(result.error().message, "security requirements failed: First refused | Second refused");
  EXPECT_EQ(calls_, (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(scopes_seen_[1], (std::vector<std::string>{"read"}));
}

// First refuses and Second passes, so the earlier refusal is dropped and the request gets the
// identity of the scheme that succeeded.
TEST_F(ValidatorFixtureTest, FirstPassingAlternativeLetsTheRequestThrough) {
  ASSERT_TRUE(Validate("/either", "let Second in").has_value());
  ASSERT_TRUE(request_.Identity().has_value());
  EXPECT_EQ(request_.Identity()->user_id, "Second-user");
}

// Both schemes sit in one alternative, so passing First is not enough. The message names just the
// scheme that refused.
TEST_F(ValidatorFixtureTest, AnAlternativeNeedsAllItsSchemes) {
  auto result = Validate("/both", "let First in");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "security requirements failed: Second refused");
}

// Without a header First cannot pass, so the request gets through on the empty alternative. That
// one names no scheme, which leaves the request without an identity.
TEST_F(ValidatorFixtureTest, EmptyAlternativeMakesSecurityOptional) {
  ASSERT_TRUE(Validate("/optional").has_value());
  EXPECT_FALSE(request_.Identity().has_value());
}

TEST_F(ValidatorFixtureTest, ParametersAreCheckedAgainstTheirSchemas) {
  struct Case {
    const char* target;
    const char* mode;  // X-Mode header, none when null
    std::optional<std::string> message;
  };
  // The tags parameter is not exploded, so "x,y" is one query value split at the comma into two
  // items, exactly the maxItems limit, and "x,y,z" gives three. For id, "x" fails on its type,
  // while 0 is an integer and fails on the minimum of 1.
  const Case cases[] = {
      {"/item/5", "a", std::nullopt},
      {"/item/5?tags=x,y", "b", std::nullopt},
      {"/item/0", "a",
       "parameter \"id\" in path has an error: Expected number greater than or equal to 1.000000"},
      {"/item/x", "a", "parameter \"id\" in path has an error: value \"x\" is not an integer"},
      {"/item/5", nullptr,
       "parameter \"X-Mode\" in header has an error: value is required but missing"},
      {"/item/5", "c",
       "parameter \"X-Mode\" in header has an error: Failed to match against any enum values."},
      {"/item/5?tags=x,y,z", "a",
       "parameter \"tags\" in query has an error: Array should contain no more than 2 elements."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Built by hand because the fixture's helper has no way to set X-Mode.
    request_ = Request("GET", c.target);
    // Sent in lower case although the document says X-Mode: header names match regardless of case,
    // and error messages use the document's spelling.
    if (c.mode != nullptr) request_.AddHeader("x-mode", c.mode);
    auto result = validator_->Validate(request_);
    if (!c.message) {
      EXPECT_TRUE(result.has_value()) << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().status, 400);
      EXPECT_EQ(result.error().message, *c.message);
    }
  }
}

// Strings are measured in characters against their bounds; text that cannot be measured as
// such (a NUL inside, malformed UTF-8) is refused rather than measured short.
constexpr const char* kBoundedText = R"({
  "openapi": "3.0.1",
  "paths": {"/code": {"post": {
    "parameters": [{"name": "q", "in": "query", "schema": {"type": "string", "maxLength": 3}}],
    "requestBody": {"content": {"application/json": {"schema": {"type": "object",
      "properties": {"code": {"type": "string", "maxLength": 3}}}}}}}}}
})";

// The limit is three characters for both q and the body's code, so a row is accepted only if its
// text is well formed and within that length.
TEST(SchemaTextTest, TextThatCannotBeMeasuredIsRefused) {
  auto document = openapi::Document::Parse(kBoundedText);
  ASSERT_TRUE(document.has_value()) << document.error().Text();
  // The authenticator accepts everyone and the document declares no security, so the outcome
  // depends on the schemas alone.
  const RequestValidator validator(
      *document, [](const core::Context&, const AuthenticationInput&) -> core::Result<Identity> {
        return Identity{};
      });
  struct Case {
    const char* name;
    const char* target;
    std::string body;
    std::optional<std::string> message;  // nothing: accepted
  };
  const std::string body_nul = std::string(R"({"code":"ab\u0000)") + std::string(5000, 'x') + "\"}";
  // The first row's q is six bytes but three characters, so counting bytes would wrongly refuse
  // it. In StrayContinuationBytes, DA 9E is one complete character followed by seven continuation
  // bytes with no lead byte; counting lead bytes alone would give 1. ED A0 80 encodes the
  // surrogate U+D800, C0 AF is a two-byte form of "/", and E2 82 lacks its third byte. NulInAKey
  // shows that keys are examined as well as values.
  const Case cases[] = {
      {"ThreeCharacters", "/code?q=%C3%A9%C3%A9%C3%A9", R"({"code":"abc"})", std::nullopt},
      {"FourCharacters", "/code?q=abcd", "",
       "parameter \"q\" in query has an error: String should be no more than 3 characters in "
       "length."},
      {"NulHidesALongBody", "/code", body_nul,
       "request body has an error: doesn't match schema: text contains a NUL character"},
      {"NulInAKey", "/code", R"({"a\u0000":1})",
       "request body has an error: doesn't match schema: text contains a NUL character"},
      {"NulInAQueryValue", "/code?q=a%00bcdef", "",
       "parameter \"q\" in query has an error: text contains a NUL character"},
      {"StrayContinuationBytes", "/code?q=%DA%9E%9C%9C%9C%9C%9C%9C%9C", "",
       "parameter \"q\" in query has an error: text is not valid UTF-8"},
      {"Surrogate", "/code?q=%ED%A0%80", "",
       "parameter \"q\" in query has an error: text is not valid UTF-8"},
      {"Overlong", "/code?q=%C0%AF", "",
       "parameter \"q\" in query has an error: text is not valid UTF-8"},
      {"Truncated", "/code?q=%E2%82", "",
       "parameter \"q\" in query has an error: text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request("POST", c.target);
    // An empty body stands for no body at all, so no content type is set. The document does not
    // require one, which lets those rows reach a verdict on q alone.
    if (!c.body.empty()) {
      request.AddHeader("Content-Type", "application/json");
      request.SetBody(c.body);
    }
    auto result = validator.Validate(request);
    if (!c.message) {
      EXPECT_TRUE(result.has_value()) << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().status, 400);
      EXPECT_EQ(result.error().message, *c.message);
    }
  }
}

// An answer is held against its operation's documented responses: the exact status first, then
// its range, then "default"; a documented body must match its schema, an undocumented one must
// be absent.
constexpr const char* kAnswers = R"({
  "openapi": "3.0.1",
  "components": {
    "schemas": {"Thing": {"type": "object", "required": ["id"],
                          "properties": {"id": {"type": "string"}}}},
    "responses": {"Failed": {"description": "failed", "content": {"application/json": {
      "schema": {"type": "object", "required": ["message"]}}}}}
  },
  "paths": {"/thing": {"get": {"operationId": "GetThing", "responses": {
    "200": {"description": "the thing", "content": {"application/json": {
      "schema": {"$ref": "#/components/schemas/Thing"}}}},
    "204": {"description": "nothing"},
    "4XX": {"$ref": "#/components/responses/Failed"}}}}}
})";

TEST(ResponseCheckTest, AnswersAreHeldAgainstTheDocumentedResponses) {
  auto document = openapi::Document::Parse(kAnswers);
  ASSERT_TRUE(document.has_value()) << document.error().Text();
  // A reference into the parsed document, valid while document lives. The text declares a single
  // operation, so index 0 is GetThing.
  const auto& operation = (*document)->Operations().at(0);
  struct Case {
    const char* name;
    int status;
    std::optional<std::string> body;     // JSON; nothing: no body
    std::optional<std::string> problem;  // a part of the complaint; nothing: agrees
  };
  // Statuses 409 and 404 have no entry of their own and fall to "4XX", whose schema is reached
  // through a reference and asks for "message". Status 500 matches neither an exact entry nor a
  // range, and there is no "default", so even a well-shaped body is refused. The text "null" is a
  // body holding JSON null, which is not an object; std::nullopt means that no body was sent.
  const Case cases[] = {
      {"DocumentedBody", 200, R"({"id":"a"})", std::nullopt},
      {"BodyMissesARequiredKey", 200, R"({"_id":"a"})", "status 200: "},
      {"NullForAnObject", 200, "null", "status 200: "},
      {"DocumentedWithoutBody", 204, std::nullopt, std::nullopt},
      {"BodyWhereNoneIsDocumented", 204, "{}", "documented without a body"},
      {"BodyExpected", 200, std::nullopt, "answered without one"},
      {"RangeOfStatuses", 409, R"({"message":"x"})", std::nullopt},
      {"RangeBodyChecked", 404, R"({"text":"x"})", "status 404: "},
      {"UndocumentedStatus", 500, R"({"message":"x"})", "status 500 is not documented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the if so that the value outlives the pointer passed to CheckResponse. A
    // null pointer there means no body, which keeps that case distinct from a JSON null.
    std::optional<boost::json::value> body;
    if (c.body) body = boost::json::parse(*c.body);
    // The result is empty when the answer agrees with the document and otherwise holds the
    // complaint.
    const auto problem = openapi::CheckResponse(operation, c.status, body ? &*body : nullptr);
    if (!c.problem) {
      EXPECT_FALSE(problem.has_value()) << *problem;
    } else {
      ASSERT_TRUE(problem.has_value());
      // A fragment is enough: rows such as "status 200: " fix the status prefix and leave the
      // schema checker's own wording free to change.
      EXPECT_THAT(*problem, HasSubstr(*c.problem));
    }
  }
}

}  // namespace
}  // namespace customer::http
