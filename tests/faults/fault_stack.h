#pragma once

#include "support/private_devstack.h"

namespace customer::testing {

// The servers of this test process, started by its main before any test runs.
const PrivateDevstack& FaultStack();

}  // namespace customer::testing
