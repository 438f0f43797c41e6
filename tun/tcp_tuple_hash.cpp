#include "tun/tcp_tuple_hash.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log.h"
#include "tun/tun_log.h"

namespace {

// Fills buffer from the kernel's generator: getrandom (through syscall, which every libc
// has), or /dev/urandom where the kernel lacks it.
bool kernelRandom(unsigned char* buffer, size_t size) {
  size_t got = 0;
#ifdef SYS_getrandom
  while (got < size) {
    const long n = syscall(SYS_getrandom, buffer + got, size - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == size) return true;
#endif
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  got = 0;
  while (got < size) {
    const ssize_t n = read(fd, buffer + got, size - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  return got == size;
}

TcpHashKey drawKey() {
  unsigned char bytes[16];
  if (!kernelRandom(bytes, sizeof bytes)) {
    // No generator at all: the clocks and an address of the process, which an app cannot
    // read, still keep the key from being the same on every device.
    __android_log_print(ANDROID_LOG_ERROR, TUN_TAG,
                        "No random source for the TCP connection hash: err=%s",
                        std::strerror(errno));
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    clock_gettime(CLOCK_REALTIME, &b);
    const uint64_t words[2] = {
        static_cast<uint64_t>(a.tv_nsec) ^ (static_cast<uint64_t>(b.tv_sec) << 32),
        static_cast<uint64_t>(b.tv_nsec) ^ reinterpret_cast<uintptr_t>(&a)};
    std::memcpy(bytes, words, sizeof bytes);
  }
  return TcpHashKey{kpxhash::load64le(bytes, 8), kpxhash::load64le(bytes + 8, 8)};
}

}  // namespace

const TcpHashKey& tcpProcessHashKey() {
  static const TcpHashKey key = drawKey();
  return key;
}
