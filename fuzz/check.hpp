#pragma once
// A failed expectation in a fuzz target stops the run where the fuzzer sees it.
#include <cstdlib>

inline void check(bool ok) {
  if (!ok) std::abort();
}
