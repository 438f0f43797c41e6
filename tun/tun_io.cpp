#include "tun/tun_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "common/net_constants.h"

WaitResult waitForPacket(int tunFd, int stopFd, int* error) {
  // poll ignores a negative descriptor and would wait for the stop alone.
  if (tunFd < 0) {
    *error = EBADF;
    return WaitResult::kFailed;
  }
  pollfd fds[2] = {{tunFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  const int ready = ::poll(fds, 2, -1);
  if (ready < 0) {
    if (errno == EINTR) return WaitResult::kIdle;
    *error = errno;
    return WaitResult::kFailed;
  }
  if (fds[0].revents & POLLNVAL) {
    *error = EBADF;
    return WaitResult::kFailed;
  }
  // A packet that is there is read first; the stop is tested after the turn.
  if (fds[0].revents == 0) return WaitResult::kStopped;
  // POLLERR and POLLHUP make the descriptor readable, as select reports them: the read
  // tells what happened.
  return WaitResult::kReadable;
}

int readPacket(int tunFd, unsigned char* buffer, int* error) {
  const ssize_t n = ::read(tunFd, buffer, PACKET_BUFFER_SIZE);
  if (n > 0) return static_cast<int>(n);
  // A TUN device never reads empty: a descriptor that does (a regular file at its end,
  // /dev/null, a closed socket) will never give a packet, and a wait on it returns at once.
  // It counts as a failed read, so the failure budget ends the run instead of a busy loop.
  if (n == 0) {
    *error = 0;
    return -1;
  }
  // EAGAIN: the run's non-blocking descriptor has nothing left, the burst is over.
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  *error = errno;
  return -1;
}
