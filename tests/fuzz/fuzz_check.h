#pragma once

#include <cstdio>
#include <cstdlib>

// A property a harness holds its target to beyond not crashing. A broken one aborts, so
// libFuzzer keeps the input as it keeps a crash.
#define FUZZ_CHECK(condition, what)                                              \
  do {                                                                           \
    if (!(condition)) {                                                          \
      std::fprintf(stderr, "fuzz property broken: %s [%s]\n", what, #condition); \
      std::abort();                                                              \
    }                                                                            \
  } while (false)
