// Four-tuples that an app would pick against a four-tuple hash with fixed public constants
// (one it can read in a library's code and invert offline): all from one source port, with
// homes in one window of 64 slots of a 32768-slot table. The connection table keys its hash
// with a secret, so these spread there like any others; tests and the table's benchmark use
// them as the hostile fill.
#pragma once

#include <cstdint>
#include <vector>

#include "tun/tcp_connections.h"

namespace kpxtest {

inline uint32_t fixedConstantHome(const TcpFourTuple& t) {
  uint32_t h = (t.appIP * 0x9E3779B1u) ^ (t.dstIP * 0x85EBCA77u);
  h ^= ((static_cast<uint32_t>(t.appPort) << 16) | t.dstPort) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 13;
  return h & 32767;
}

// n four-tuples from appIP:appPort to port 443 of destinations counted up from 11.0.0.0.
inline std::vector<TcpFourTuple> craftedTuples(uint32_t appIP, uint16_t appPort, size_t n) {
  std::vector<TcpFourTuple> out;
  for (uint32_t dst = 0x0B000000; out.size() < n; ++dst) {
    const TcpFourTuple t{appIP, dst, appPort, 443};
    if (fixedConstantHome(t) < 64) out.push_back(t);
  }
  return out;
}

}  // namespace kpxtest
