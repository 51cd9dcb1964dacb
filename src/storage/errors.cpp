#include "storage/errors.h"

namespace customer::storage {

const core::ErrorTag ErrEmptyArgs{"arguments are empty"};
const core::ErrorTag ErrNoDocuments{"no documents in result"};
const core::ErrorTag ErrDuplicateKey{"duplicate key"};
const core::ErrorTag ErrNetwork{"database unreachable"};
const core::ErrorTag ErrTimeout{"database operation timed out"};
const core::ErrorTag ErrChangedConcurrently{"account changed concurrently"};
const core::ErrorTag ErrPaymentAlreadyCredited{"payment already credited"};

}  // namespace customer::storage
