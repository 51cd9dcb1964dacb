#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <cstring>
#include <string>

#include "storage/detail/driver.h"
#include "storage/errors.h"

namespace customer::storage {
namespace {

// What a failure of the driver tells the callers decides whether a money write is looked up
// before it is answered and whether a refused write is tried again.
struct DriverFailure {
  const char* name;
  std::uint32_t domain;
  std::uint32_t code;
  const core::ErrorTag* tag;  // nullptr: no tag
  bool may_have_applied;
};

class DriverErrorTest : public ::testing::TestWithParam<DriverFailure> {};

TEST_P(DriverErrorTest, TagsTheFailureAndSaysWhetherTheWriteMayHaveHappened) {
  const auto& failure = GetParam();
  bson_error_t error{};
  error.domain = failure.domain;
  error.code = failure.code;
  std::strncpy(error.message, "server said no", sizeof error.message - 1);

  const auto mapped = detail::DriverError(error);
  for (const auto* tag :
       {&ErrNotSent, &ErrNetwork, &ErrTimeout, &ErrDuplicateKey, &ErrWriteConflict}) {
    EXPECT_EQ(mapped.Is(*tag), tag == failure.tag) << tag->Text();
  }
  EXPECT_EQ(MayHaveApplied(mapped), failure.may_have_applied);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, DriverErrorTest,
    ::testing::Values(
        DriverFailure{"NoServer", MONGOC_ERROR_SERVER_SELECTION, 13053, &ErrNotSent, false},
        DriverFailure{"SocketTimeout", MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, &ErrNetwork,
                      true},
        DriverFailure{"ServerTimeLimit", MONGOC_ERROR_SERVER, 50, &ErrTimeout, true},
        DriverFailure{"DuplicateKey", MONGOC_ERROR_SERVER, 11000, &ErrDuplicateKey, false},
        DriverFailure{"WriteConflict", MONGOC_ERROR_SERVER, 112, &ErrWriteConflict, false},
        // PostgreSQL's deadlock (40P01) as the real-index server reports an aborted insert.
        DriverFailure{"Deadlock", MONGOC_ERROR_SERVER, 16908292, &ErrWriteConflict, false},
        DriverFailure{"OtherServerError", MONGOC_ERROR_SERVER, 1, nullptr, true},
        // A client-side code that happens to equal a conflict's number is not one.
        DriverFailure{"ClientCode112", MONGOC_ERROR_CLIENT, 112, nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace customer::storage
