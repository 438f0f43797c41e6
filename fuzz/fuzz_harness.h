// What the fuzz targets share: the check of an invariant, and the stand-ins of the TUN
// loop's surroundings for the targets that drive its per-packet step.
#pragma once

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "link/udp_link.h"

namespace kpxfuzz {

// Ends the run with the invariant's name when it does not hold, so that the fuzzer keeps
// the input.
inline void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// The TUN device as a SOCK_SEQPACKET socket pair (tun[0] the loop's end, tun[1] the end that
// captures what the loop writes), and the link to the relay opened with the fuzzer attached
// where the relay would be. Returns the relay's end of the link; aborts when any of it
// cannot be had.
inline int openTunStep(int tun[2]) {
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, tun) != 0) std::abort();
  if (!udpLinkOpen()) std::abort();
  udpLinkAttachRelay();
  return udpLinkRelayFd();
}

}  // namespace kpxfuzz
