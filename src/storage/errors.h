#pragma once

#include "core/error.h"

namespace customer::storage {

// The failures callers may tell apart, each asked with core::Error::Is.

// "arguments are empty": a reader or Connect called without what it needs.
extern const core::ErrorTag ErrEmptyArgs;
// The client's answer when a single-document operation matched nothing.
extern const core::ErrorTag ErrNoDocuments;
extern const core::ErrorTag ErrDuplicateKey;
// The server could not be reached or the connection broke.
extern const core::ErrorTag ErrNetwork;
// The request's time ran out (locally or on the server).
extern const core::ErrorTag ErrTimeout;
// A conditional wallet write found the stored wallet different from the one it was given.
extern const core::ErrorTag ErrChangedConcurrently;
// A conditional wallet write was asked to credit a payment the account already holds.
extern const core::ErrorTag ErrPaymentAlreadyCredited;

}  // namespace customer::storage
