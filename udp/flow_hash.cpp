/*
 * Seeds come from getrandom, then /dev/urandom, then a clock-and-address mix, each tried only if
 * the one before fell short; an IPv6 address is folded to 32 bits under one seed.
 */
#include "udp/flow_hash.h"

#include <fcntl.h>
#include <linux/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

void drawHashSeeds(uint32_t* seeds, size_t count) {
  auto* bytes = reinterpret_cast<unsigned char*>(seeds);
  const size_t size = count * sizeof(uint32_t);
  size_t got = 0;
  while (got < size) {
    // May deliver fewer bytes than asked, so each pass resumes at got.
    const long n = syscall(SYS_getrandom, bytes + got, size - got, GRND_NONBLOCK);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == -1 && errno != EINTR) {
      break;
    }
  }
  if (got < size) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // Refills from the start, so a short read counts as nothing.
      got = read(fd, seeds, size) == static_cast<ssize_t>(size) ? size : 0;
      close(fd);
    }
  }
  if (got == size) return;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint32_t h = static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec) ^
               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&ts));
  // finalizeHash maps 0 to 0; without the added constant, a zero h would make every seed zero.
  for (size_t i = 0; i < count; ++i) seeds[i] = h = finalizeHash(h + 0x9E3779B9u);
}

uint32_t digestAddress6(const unsigned char* address, uint32_t seed) {
  uint32_t h = seed;
  for (unsigned i = 0; i < 16; i += 4) {
    uint32_t word;
    std::memcpy(&word, address + i, sizeof word);
    // Each step is a bijection of h, so addresses differing in just one word never share a digest.
    h = finalizeHash(h ^ word);
  }
  return h;
}
