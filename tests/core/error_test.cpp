/*
 * Checks how an Error carries its text, kind, tag and chain of causes, and how a kind becomes an
 * HTTP or gRPC answer. Copies of an Error share one state, and wrapping puts new text in front
 * while keeping the older links reachable. Kinds and tags are told apart by which object they are,
 * so the tests pass addresses of the shared constants or define local static ones.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace customer::core {
namespace {

TEST(ErrorTest, WrapAndSetTypeAreSeenByEveryHolder) {
  Error original = Error::New("user not found", ErrNotFound);
  Error copy = original;
  copy.Wrap("failed to get user").Wrap("outer");
  copy.SetType(ErrConflict);
  // Both calls went through the copy, yet the original shows them: each Wrap puts its text and a
  // colon before what was there, so the last one comes first.
  EXPECT_EQ(original.Text(), "outer: failed to get user: user not found");
  EXPECT_TRUE(original.IsType(ErrConflict));
  // The wrapped causes stay reachable in order.
  auto chain = original.CauseChain();
  // The head of the chain holds the full text; each inner link holds the text as it was one Wrap
  // earlier, down to the first message.
  ASSERT_NE(chain->inner, nullptr);
  EXPECT_EQ(chain->inner->text, "failed to get user: user not found");
  ASSERT_NE(chain->inner->inner, nullptr);
  EXPECT_EQ(chain->inner->inner->text, "user not found");
}

TEST(ErrorTest, KindsAreComparedByIdentityNotText) {
  static const ErrorType look_alike{"record not found"};
  Error e = Error::New("x", look_alike);
  EXPECT_FALSE(e.IsType(ErrNotFound));
  // A kind outside the known set gets the same answer as an internal error, 500 and 13.
  EXPECT_EQ(HTTPStatusOf(e.Type()), 500);
  EXPECT_EQ(GRPCCodeOf(e.Type()), 13);
}

// A null kind stands for an error that was given none, and must map like an internal one.
struct KindCase {
  const char* name;
  const ErrorType* kind;
  int http;
  int grpc;
};

class KindTableTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(KindTableTest, MapsToStatusAndCode) {
  const auto& c = GetParam();
  EXPECT_EQ(HTTPStatusOf(c.kind), c.http);
  EXPECT_EQ(GRPCCodeOf(c.kind), c.grpc);
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, KindTableTest,
                         ::testing::Values(KindCase{"internal", &ErrInternalError, 500, 13},
                                           KindCase{"invalid", &ErrInvalidArgs, 400, 3},
                                           KindCase{"unimplemented", &ErrMethodNotImplemented, 501,
                                                    12},
                                           KindCase{"not_found", &ErrNotFound, 404, 5},
                                           KindCase{"no_access", &ErrNoAccess, 403, 14},
                                           KindCase{"conflict", &ErrConflict, 409, 6},
                                           KindCase{"funds", &ErrInsufficientFunds, 402, 14},
                                           KindCase{"plain", nullptr, 500, 13}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorTest, HTTPBodyCarriesCauseButNotKindText) {
  auto response = HTTP(Error::New("user not found", ErrNotFound));
  EXPECT_EQ(response.status, 404);
  // Both sides are parsed so that key order and spacing do not matter.
  EXPECT_EQ(boost::json::parse(response.body),
            boost::json::parse(R"({"statusCode":404,"message":"user not found"})"));
}

TEST(ErrorTest, GRPCStatusNamesOperationAndCause) {
  auto status = GRPC("failed to insert history", Error::New("bad key", ErrInvalidArgs));
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(status.message, "failed to insert history: bad key");
  EXPECT_EQ(GRPC("x", Error::New("y", ErrInsufficientFunds)).code, 14);
}

TEST(ErrorTest, PeerStatusTable) {
  // This is not the reverse of the table above: a peer's 409 becomes an internal error, not a
  // conflict, as do 401 and 502.
  const std::pair<int, const ErrorType*> cases[] = {
      {500, &ErrInternalError}, {400, &ErrInvalidArgs},  {501, &ErrMethodNotImplemented},
      {404, &ErrNotFound},      {403, &ErrNoAccess},     {401, &ErrInternalError},
      {502, &ErrInternalError}, {409, &ErrInternalError}};
  for (const auto& [status, kind] : cases) {
    EXPECT_EQ(&KindOfPeerStatus(status), kind) << status;
  }
}

TEST(ErrorTest, TagsAreFoundThroughWraps) {
  static const ErrorTag kEmpty{"arguments are empty"};
  static const ErrorTag kOther{"other"};
  Error e = Error::Tagged(kEmpty);
  e.Wrap("failed to find");
  // The tag belongs to the innermost cause, so Is has to find it beneath the added text.
  EXPECT_TRUE(e.Is(kEmpty));
  EXPECT_FALSE(e.Is(kOther));
  EXPECT_EQ(e.Text(), "failed to find: arguments are empty");
}

}  // namespace
}  // namespace customer::core
