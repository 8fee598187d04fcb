// Each process-level test runs in a process of its own (CTest runs one test
// per process) and moves into a private network first, so tests that bind
// port 9137 can run side by side.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/harness.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!tavo::testing::enterPrivateNetwork())
    std::fprintf(stderr, "note: no private network namespace here; using the host's loopback\n");
  return RUN_ALL_TESTS();
}
