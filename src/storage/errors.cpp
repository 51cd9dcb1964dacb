#include "storage/errors.h"

namespace customer::storage {

const core::ErrorTag ErrEmptyArgs{"arguments are empty"};
const core::ErrorTag ErrNoDocuments{"no documents in result"};
const core::ErrorTag ErrDuplicateKey{"duplicate key"};
const core::ErrorTag ErrNetwork{"database unreachable"};
const core::ErrorTag ErrTimeout{"database operation timed out"};
const core::ErrorTag ErrChangedConcurrently{"account changed concurrently"};
const core::ErrorTag ErrPaymentAlreadyCredited{"payment already credited"};

DriverErrorKind KindOf(const core::Error& error) {
  if (error.Is(ErrNoDocuments)) return DriverErrorKind::kNotFound;
  if (error.Is(ErrDuplicateKey)) return DriverErrorKind::kDuplicateKey;
  if (error.Is(ErrNetwork)) return DriverErrorKind::kNetwork;
  if (error.Is(ErrTimeout)) return DriverErrorKind::kTimeout;
  return DriverErrorKind::kOther;
}

}  // namespace customer::storage
