// The C heap in use by the process, for leak checks around many cycles.
#pragma once

#include <cstddef>

namespace kpxtest {

// Bytes of heap in use: the sanitizer allocator's count when a sanitizer runtime is loaded
// (it then serves every malloc), otherwise glibc's, small blocks in use plus blocks that got
// their own mapping.
size_t heapInUse();

}  // namespace kpxtest
