#include "tun/tun_fragments.h"

#include <time.h>

#include <cstdint>

#include "packet/fragment_reassembler.h"

namespace {

FragmentReassembler* g_reassembler = nullptr;

uint64_t clockMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace

void setTunReassembler(FragmentReassembler* reassembler) {
  g_reassembler = reassembler;
}

bool reassembleFragment(unsigned char** buffer, int* n) {
  const unsigned char* p = *buffer;
  const unsigned int length = static_cast<unsigned int>(*n);
  if (g_reassembler == nullptr || (!isIpv4UdpFragment(p, length) && !isIpv6UdpFragment(p, length)))
    return false;
  const unsigned char* whole = nullptr;
  unsigned int wholeLength = 0;
  switch (g_reassembler->add(p, length, clockMs(), &whole, &wholeLength)) {
    case FragmentReassembler::Result::kNotFragment:
      return false;
    case FragmentReassembler::Result::kComplete:
      // The reassembler's slot, read by the rest of the step (a UDP datagram is never
      // written in place) and left alone until the next packet.
      *buffer = const_cast<unsigned char*>(whole);
      *n = static_cast<int>(wholeLength);
      return false;
    case FragmentReassembler::Result::kPending:
    case FragmentReassembler::Result::kDropped:
      break;
  }
  return true;
}
