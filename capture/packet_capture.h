// The packet capture of the tunnel, which the host may turn on: every packet as the
// applications sent it into the TUN device (as the TUN loop read it, before any rewrite) and
// as they received it (as written into the device: the proxy's answers after the rewrite back,
// the relay's answers, echo replies and ICMP errors), in the classic pcap format
// (capture/pcap_format.h), into a descriptor of the host's, until a byte budget is used or the
// host stops it. The library's own legs of a redirected connection (the application's
// segments rewritten to the proxy, the proxy's segments to the redirect address) are left
// out: what the capture shows is the applications' view, with the real addresses.
//
// The loops never wait for the capture: each packet is copied into a ring (capture_ring.h)
// that a writer thread of the capture's own drains into the descriptor, with the only
// blocking calls. A ring with no room drops the packet (ERR_CAPTURE_DROPPED, detail the
// CaptureSource) and the next record written is preceded by a marker packet that tells how
// many were lost there (pcap_format.h): the file stays whole records. Off, a capture point
// costs one relaxed atomic load. Log lines go out with the tag "[NDK] PacketCapture".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class CaptureRing;

// Who handed a packet to the capture: the detail of ERR_CAPTURE_DROPPED.
enum class CaptureSource : uint32_t {
  kNone = 0,     // the capture itself: packets still in the ring when it ended
  kTunLoop = 1,  // read from the TUN device, or written into it by the TUN loop
  kRelay = 2,    // written into the TUN device by the relay (or any other thread)
};

// The ring of the capture that runs; null while none does. Producers' only look when off.
extern std::atomic<CaptureRing*> g_captureRing;

// Out of line, once a capture runs.
void captureReadPacket(const unsigned char* packet, size_t length);
void captureWrittenPacket(const unsigned char* packet, size_t length, CaptureSource source);

// A packet read from the TUN device, before anything touches it (the TUN loop's thread).
inline void captureRead(const unsigned char* packet, size_t length) {
  if (g_captureRing.load(std::memory_order_relaxed) != nullptr) captureReadPacket(packet, length);
}
// A packet written whole into the TUN device (writeToTun, common/tun_write.h).
inline void captureWritten(const unsigned char* packet, size_t length, CaptureSource source) {
  if (g_captureRing.load(std::memory_order_relaxed) != nullptr) {
    captureWrittenPacket(packet, length, source);
  }
}

enum class CaptureStart {
  kStarted,
  kRunning,      // a capture runs already: nothing changed
  kBadArgument,  // a negative descriptor, or a budget below the file header's 24 bytes
  kFailed,       // *error: the errno (dup, eventfd, memory, the thread)
};

// The ring's size when the host does not say: room for bursts of about 2,800 packets of 1500
// bytes while the writer waits for the descriptor.
constexpr uint32_t CAPTURE_RING_BYTES = 4u << 20;
// How long a stop waits, at most, for the writer to write out what the ring holds.
constexpr int CAPTURE_STOP_WAIT_MS = 1000;

// Starts a capture into a duplicate of fd (the host keeps fd, and closes it when it likes;
// the duplicate is closed when the capture ends), of at most budget bytes in all, the 24 of
// the file header included, with a ring of ringBytes (a power of two from 64 bytes to 1 GiB,
// else kFailed with EINVAL; a packet whose slot is larger than the ring is always dropped).
// The writer is a thread of its own, "kpx-capture". Any thread; not per packet.
CaptureStart startPacketCapture(int fd, int64_t budget, int* error,
                                uint32_t ringBytes = CAPTURE_RING_BYTES);
// Ends the capture that runs, or that ended by itself (budget used, write failed) since the
// last stop: packets stop being taken at once, the writer writes out what the ring holds
// (at most CAPTURE_STOP_WAIT_MS) and closes its descriptor. Returns the bytes written into it,
// or -1 when no capture was there to stop.
int64_t stopPacketCapture();
// Whether a capture takes packets now.
bool packetCaptureRunning();
