/*
 * Checks how WorkerClasses assigns operations to thread pools and which operations it marks to be
 * answered inline. Each test loads the OpenAPI document with GetSwagger, makes a one-thread shared
 * pool and passes both to WorkerClasses::New with a list of classes. The accepting tests look
 * operations up by id and compare pool addresses or inline flags, then call Join while the shared
 * pool still exists. The refusing tests run from a table of bad inputs and expected error texts.
 */
#include "http/detail/worker_classes.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <string>
#include <vector>

#include "http/openapi.h"
#include "http/server.h"

namespace customer::http::detail {
namespace {

// An id that the document lacks gives nullptr, which For and Inline accept as input, so the ids
// used below must match the document's spelling exactly.
const openapi::Operation* Find(const openapi::Document& document, std::string_view id) {
  for (const auto& operation : document.Operations()) {
    if (operation.operation_id == id) return &operation;
  }
  return nullptr;
}

TEST(WorkerClassesTest, AClassedOperationRunsOnItsClassPoolAndTheRestOnTheSharedOne) {
  auto document = GetSwagger();
  ASSERT_TRUE(document.has_value()) << document.error().Text();
  boost::asio::thread_pool shared(1);
  // The empty string between the two real ids must not make New fail, whereas an unknown non-empty
  // id does.
  auto classes =
      WorkerClasses::New(**document, {{"peers", 1, {"PayCart", "", "ChangeCurrency"}}}, shared);
  ASSERT_TRUE(classes.has_value()) << classes.error().Text();
  auto& peers = (*classes)->For(Find(**document, "PayCart"));
  // Pools are compared by address: being a different object from the shared pool is what shows
  // that the class has its own.
  EXPECT_NE(&peers, &shared);
  EXPECT_EQ(&(*classes)->For(Find(**document, "ChangeCurrency")), &peers);
  EXPECT_EQ(&(*classes)->For(Find(**document, "GetAccount")), &shared);
  EXPECT_EQ(&(*classes)->For(nullptr), &shared);
  (*classes)->Join();
}

TEST(WorkerClassesTest, OnlyTheNamedOperationsAreAnsweredOnTheIOThreads) {
  auto document = GetSwagger();
  ASSERT_TRUE(document.has_value()) << document.error().Text();
  boost::asio::thread_pool shared(1);
  // PayCart is in the class and the other two ids are in the inline list; the sets must not
  // overlap, or New refuses them.
  auto classes = WorkerClasses::New(**document, {{"peers", 1, {"PayCart"}}}, shared,
                                    {"GetAccount", "", "GetHistory"});
  ASSERT_TRUE(classes.has_value()) << classes.error().Text();
  EXPECT_TRUE((*classes)->Inline(Find(**document, "GetAccount")));
  EXPECT_TRUE((*classes)->Inline(Find(**document, "GetHistory")));
  EXPECT_FALSE((*classes)->Inline(Find(**document, "PayCart")));
  // ChangeAccount is in neither list, so being outside a class is not enough to make an operation
  // inline.
  EXPECT_FALSE((*classes)->Inline(Find(**document, "ChangeAccount")));
  EXPECT_FALSE((*classes)->Inline(nullptr));
  (*classes)->Join();
}

// One row of the refusal table; name becomes the suffix of the generated test name, so it must be
// unique and hold only characters that GoogleTest accepts there.
struct Refusal {
  const char* name;
  std::vector<WorkerClass> classes;
  std::string text;
  // Last and defaulted, so that rows about classes alone can leave it out.
  std::vector<std::string> inline_operations = {};
};

class WorkerClassesRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(WorkerClassesRefusalTest, AClassThatCannotBeBuiltIsRefusedByName) {
  auto document = GetSwagger();
  ASSERT_TRUE(document.has_value());
  boost::asio::thread_pool shared(1);
  auto classes =
      WorkerClasses::New(**document, GetParam().classes, shared, GetParam().inline_operations);
  ASSERT_FALSE(classes.has_value());
  EXPECT_TRUE(classes.error().IsType(core::ErrInvalidArgs));
  // The whole text is compared, so rewording an error in New means changing the table as well.
  EXPECT_EQ(classes.error().Text(), GetParam().text);
}

// Rows mix good and bad ids to pin down which one is blamed: with PayCart in both peers and
// broker, the error names broker, the later class in the list.
INSTANTIATE_TEST_SUITE_P(
    Classes, WorkerClassesRefusalTest,
    ::testing::Values(
        Refusal{"UnknownOperation",
                {{"peers", 2, {"PayCart", "PayCrat"}}},
                "failed to init http server: worker class <peers> names unknown operation "
                "<PayCrat> <NewHTTP>"},
        Refusal{"OperationInTwoClasses",
                {{"peers", 2, {"PayCart"}}, {"broker", 2, {"PayCart"}}},
                "failed to init http server: worker class <broker> names operation <PayCart> "
                "that another class holds <NewHTTP>"},
        Refusal{"NoThread",
                {{"peers", 0, {"PayCart"}}},
                "failed to init http server: worker class <peers> has no thread <NewHTTP>"},
        Refusal{"UnknownInlineOperation",
                {},
                "failed to init http server: operation <GetAcount> to answer on the I/O "
                "threads is unknown <NewHTTP>",
                {"GetAccount", "GetAcount"}},
        Refusal{"InlineOperationInAClass",
                {{"peers", 2, {"PayCart", "GetAccount"}}},
                "failed to init http server: worker class <peers> names operation <GetAccount> "
                "that is answered on the I/O threads <NewHTTP>",
                {"GetAccount"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace customer::http::detail
