#pragma once

// For the tests that need a program's test seams, which point it at the tests' own ports and
// stand-ins. A build without them (ZX_TEST_HOOKS off, as a release build is) gives the programs
// their fixed ports and addresses, which no test may use: such a test skips, naming the seam.
// Its target is marked with zx_test_hooks() in CMake.

#include <gtest/gtest.h>

#ifdef ZX_TEST_HOOKS
#define ZX_NEEDS_TEST_HOOK(seam) static_cast<void>(0)
#else
#define ZX_NEEDS_TEST_HOOK(seam) \
  GTEST_SKIP() << "needs the test seam " seam ", which this build leaves out (configure with -DZX_TEST_HOOKS=ON)"
#endif
