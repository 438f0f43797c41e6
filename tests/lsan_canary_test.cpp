// Leaks on purpose, in a private network namespace like the loops' tests. Registered only in
// builds with AddressSanitizer, where it passes only when LeakSanitizer reports the leak:
// it shows that the sanitized unit tests run with leak detection on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

__attribute__((noinline)) void dropAllocation() {
  char* volatile block = static_cast<char*>(std::malloc(64));
  std::memset(block, 0x5A, 64);
  block = nullptr;
}

TEST(LeakSanitizerCanary, ALostAllocationIsReported) {
  for (int i = 0; i < 8; ++i) dropAllocation();
  SUCCEED();
}

}  // namespace
