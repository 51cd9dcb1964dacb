#pragma once

// gMock matchers for core::Result and core::Status.

#include <gmock/gmock.h>

#include <ostream>

#include "core/error.h"

namespace customer::testing {

// A successful Result whose value matches `inner`: EXPECT_THAT(r, IsOkAndHolds(Eq(5))).
MATCHER_P(IsOkAndHolds, inner, "") {
  if (!arg.has_value()) {
    *result_listener << "which failed: " << arg.error().Text();
    return false;
  }
  return ::testing::ExplainMatchResult(inner, *arg, result_listener);
}

// A successful Result or Status.
MATCHER(IsOk, "") {
  if (arg.has_value()) return true;
  *result_listener << "which failed: " << arg.error().Text();
  return false;
}

MATCHER_P(ErrorOfKind, kind, "") {
  if (arg.has_value()) {
    *result_listener << "which succeeded";
    return false;
  }
  if (arg.error().IsType(*kind)) return true;
  const core::ErrorType* actual = arg.error().Type();
  *result_listener << "which failed with kind \"" << (actual ? actual->Text() : "none")
                   << "\": " << arg.error().Text();
  return false;
}

// A failed Result or Status whose error is of `kind` (one of the core::Err* kinds):
// EXPECT_THAT(r, ErrorIs(core::ErrNotFound)).
inline auto ErrorIs(const core::ErrorType& kind) { return ErrorOfKind(&kind); }

}  // namespace customer::testing
