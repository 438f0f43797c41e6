/*
 * Sends one packet to the TUN descriptor and hands it to the capture if it was written whole. The
 * first write is tried at once; only a would-block or interrupted result enters the loop, which
 * polls and writes again against one deadline. Other errors return immediately.
 */
#include "common/tun_write.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

bool wouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

ssize_t writeWaiting(int tunFd, const unsigned char* packet, size_t length) {
  ssize_t written = ::write(tunFd, packet, length);
  if (written >= 0 || (!wouldBlock(errno) && errno != EINTR)) return written;
  // The slow path alone reads the clock.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(TUN_WRITE_WAIT_MS);
  for (;;) {
    if (wouldBlock(errno)) {
      // Each wait is what remains of the one deadline, so repeated wakeups cannot extend it: after
      // 400 ms, poll gets at most 600.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return written;
      pollfd out{tunFd, POLLOUT, 0};
      if (::poll(&out, 1, static_cast<int>(left)) == 0) {
        errno = EAGAIN;
        return -1;
      }
    }
    written = ::write(tunFd, packet, length);
    if (written >= 0 || (!wouldBlock(errno) && errno != EINTR)) return written;
  }
}

}  // namespace

ssize_t writeToTun(int tunFd, const unsigned char* packet, size_t length, CaptureSource source) {
  const ssize_t written = writeWaiting(tunFd, packet, length);
  // What the applications received: a packet written whole. errno stays the write's.
  if (written >= 0 && static_cast<size_t>(written) == length) {
    captureWritten(packet, length, source);
  }
  return written;
}
