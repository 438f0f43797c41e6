#include "tests/support/figures.h"

#include <cstdlib>

#include "flows/flow_figures.h"

namespace kpxtest {

namespace {

uint64_t get64(const uint8_t* p) {
  return (uint64_t{get32(p)} << 32) | get32(p + 4);
}

}  // namespace

std::vector<PulledFlow> pullFlows() {
  size_t count = 0;
  unsigned char* bytes = pullFlowFigures(&count);
  std::vector<PulledFlow> out;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* r = bytes + i * FLOW_RECORD_SIZE;
    out.push_back({r[0], r[1], r[2], get16(r + 4), get16(r + 6), Bytes(r + 8, r + 24),
                   Bytes(r + 24, r + 40), get64(r + 40), get64(r + 48), get64(r + 56),
                   get64(r + 64), static_cast<int64_t>(get64(r + 72)),
                   static_cast<int64_t>(get64(r + 80)), get32(r + 88)});
  }
  std::free(bytes);
  return out;
}

}  // namespace kpxtest
