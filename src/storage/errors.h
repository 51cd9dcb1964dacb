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

// The server refused a write that met another one in flight (a deadlock, a write conflict) and
// rolled it back whole: nothing of it happened, and it may pass when tried again.
extern const core::ErrorTag ErrWriteConflict;
// The request never left the service (no server could be selected, no client was free): it
// did not happen.
extern const core::ErrorTag ErrNotSent;
// A record's payment id is stored already under another record: one payment, two acts.
extern const core::ErrorTag ErrPaymentRecordedElsewhere;

// False only when the failure proves the write did not happen: it never left the service, or
// the server refused it (nothing matched, a duplicate key, a conflict it rolled back). A timeout or
// a connection that broke after the command was sent may hide a write that committed.
[[nodiscard]] bool MayHaveApplied(const core::Error& error);

}  // namespace customer::storage
