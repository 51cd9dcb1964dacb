/*
 * Defines the tags that name storage failures and the test that tells whether a failed write may
 * still have reached the database.
 */
#include "storage/errors.h"

namespace customer::storage {

const core::ErrorTag ErrEmptyArgs{"arguments are empty"};
const core::ErrorTag ErrNoDocuments{"no documents in result"};
const core::ErrorTag ErrDuplicateKey{"duplicate key"};
const core::ErrorTag ErrNetwork{"database unreachable"};
const core::ErrorTag ErrTimeout{"database operation timed out"};
const core::ErrorTag ErrChangedConcurrently{"account changed concurrently"};
const core::ErrorTag ErrPaymentAlreadyCredited{"payment already credited"};
const core::ErrorTag ErrWriteConflict{"write refused as a conflict"};
const core::ErrorTag ErrNotSent{"database request not sent"};
const core::ErrorTag ErrPaymentRecordedElsewhere{"payment recorded by another act"};

// Works by exclusion: an error carrying none of these tags counts as possibly applied, as do
// ErrTimeout and ErrNetwork. A new tag that proves nothing was written has to be added here, or
// callers will get the cautious answer.
bool MayHaveApplied(const core::Error& error) {
  return !(error.Is(ErrNotSent) || error.Is(ErrNoDocuments) || error.Is(ErrDuplicateKey) ||
           error.Is(ErrWriteConflict) || error.Is(ErrChangedConcurrently) ||
           error.Is(ErrPaymentAlreadyCredited) || error.Is(ErrPaymentRecordedElsewhere));
}

}  // namespace customer::storage
