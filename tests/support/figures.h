// The host's pull of the per-flow figures (flows/flow_figures.h) as the tests read it back: each
// record decoded by the offsets of its documented layout, apart from the library's own decoder.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/packets.h"

namespace kpxtest {

struct PulledFlow {
  uint8_t protocol, version, end;
  uint16_t appPort, dstPort;
  Bytes app, dst;  // 16 bytes each, an IPv4 address in the first 4
  uint64_t packetsFromApp, bytesFromApp, packetsToApp, bytesToApp;
  int64_t startMs, lastMs;
  uint32_t serial;
};

// One pull of the figures: the live flows and those ended since the last pull.
std::vector<PulledFlow> pullFlows();

}  // namespace kpxtest
