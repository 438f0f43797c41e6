// One whole packet written into the TUN device, from either loop's thread.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "capture/packet_capture.h"

// write(2) of the packet, as one call. While a run holds the TUN descriptor non-blocking
// (it reads until EAGAIN), a descriptor that cannot take the packet at once, which a real
// TUN device never is but a host's stand-in may be, is waited for (poll for POLLOUT, up to
// TUN_WRITE_WAIT_MS in all) as a blocking write would, and a signal does not fail the
// write. Returns what write returned last; errno is set when that is -1. A packet written
// whole goes to the packet capture when one runs (capture/packet_capture.h), as source's.
ssize_t writeToTun(int tunFd, const unsigned char* packet, size_t length,
                   CaptureSource source = CaptureSource::kRelay);

constexpr int TUN_WRITE_WAIT_MS = 1000;
