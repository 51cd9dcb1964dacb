// The fault tests stop and restart Kafka and the database under a running service, so they
// get servers no other test uses: one private stack for the whole process.
#include <gtest/gtest.h>

#include <exception>
#include <iostream>

#include "faults/fault_stack.h"

namespace customer::testing {
namespace {
const PrivateDevstack* stack = nullptr;
}  // namespace

const PrivateDevstack& FaultStack() { return *stack; }

}  // namespace customer::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  try {
    customer::testing::PrivateDevstack devstack;
    devstack.Export();
    customer::testing::stack = &devstack;
    return RUN_ALL_TESTS();
  } catch (const std::exception& e) {
    std::cerr << "fault tests: " << e.what() << "\n";
    return 1;
  }
}
