// main() for tests that need the tunnel's addresses: they run in a network namespace of
// their own, with nothing routed out of the machine.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/netns.h"

int main(int argc, char** argv) {
  if (!kpxtest::enterPrivateNetns()) {
    std::fprintf(stderr, "no private network namespace: these tests cannot run here\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
