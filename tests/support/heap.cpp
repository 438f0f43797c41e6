#include "tests/support/heap.h"

#include <malloc.h>

// Present only when a sanitizer runtime is loaded into the process.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace kpxtest {

size_t heapInUse() {
  if (__sanitizer_get_current_allocated_bytes != nullptr)
    return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace kpxtest
