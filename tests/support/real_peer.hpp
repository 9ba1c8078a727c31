#pragma once
// Tests against a real outside program (a server, a reference tool). Where that program cannot
// be installed or started, the test is skipped on a developer's machine but fails under CI,
// where every such program must be present.

#include <cstdlib>

#include <gtest/gtest.h>

namespace vovere::testing {

inline bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace vovere::testing

// Ends the test when cond is false: a failure under CI, a skip elsewhere.
#define VOVERE_REQUIRE_REAL_PEER(cond, why)        \
  do {                                             \
    if (!(cond)) {                                 \
      if (::vovere::testing::running_under_ci()) { \
        FAIL() << (why);                           \
      } else {                                     \
        GTEST_SKIP() << (why);                     \
      }                                            \
    }                                              \
  } while (false)
