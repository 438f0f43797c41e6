#include "tests/support/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kpxtest {
namespace {

struct Listing {
  std::mutex mutex;
  int fd = -1;
  struct stat id {};
};

Listing& listing() {
  static Listing* l = [] {
    auto* made = new Listing;
    made->fd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (made->fd >= 0 && ::fstat(made->fd, &made->id) != 0) made->fd = -1;
    return made;
  }();
  return *l;
}

// Opened while the program loads, before any test can take every descriptor.
[[maybe_unused]] const bool g_listingOpened = listing().fd >= 0;

bool stillOurs(const Listing& l) {
  struct stat now {};
  return l.fd >= 0 && ::fstat(l.fd, &now) == 0 && now.st_dev == l.id.st_dev &&
         now.st_ino == l.id.st_ino;
}

// Entries of /proc/self/fd read again from the start of the kept descriptor.
bool readListing(const Listing& l, std::vector<int>& out) {
  if (!stillOurs(l) || ::lseek(l.fd, 0, SEEK_SET) != 0) return false;
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, l.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      if (entry->d_name[0] != '.') {
        const int fd = std::atoi(entry->d_name);
        if (fd != l.fd) out.push_back(fd);
      }
      at += entry->d_reclen;
    }
  }
}

// Without the listing's own descriptor, every number up to the limits is asked.
void probeAll(std::vector<int>& out) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t top = std::min<rlim_t>(std::max<rlim_t>(limit.rlim_cur, 65536), 1 << 20);
  for (rlim_t fd = 0; fd < top; ++fd)
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) out.push_back(static_cast<int>(fd));
}

}  // namespace

std::vector<int> openDescriptors() {
  Listing& l = listing();
  std::vector<int> fds;
  fds.reserve(256);
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    if (!readListing(l, fds)) {
      fds.clear();
      probeAll(fds);
    }
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

int listingDescriptor() {
  return listing().fd;
}

int lowestFreeDescriptor() {
  for (int fd = 0;; ++fd)
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) return fd;
}

int unusedDescriptor() {
  for (int fd = 900; fd > 100; --fd)
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) return fd;
  return -1;
}

DescriptorLimit::DescriptorLimit(rlim_t soft) {
  if (::getrlimit(RLIMIT_NOFILE, &m_saved) != 0) return;
  if (m_saved.rlim_max != RLIM_INFINITY && m_saved.rlim_max < soft) return;
  rlimit changed = m_saved;
  changed.rlim_cur = soft;
  m_ok = ::setrlimit(RLIMIT_NOFILE, &changed) == 0;
}

DescriptorLimit::~DescriptorLimit() {
  if (m_ok) ::setrlimit(RLIMIT_NOFILE, &m_saved);
}

TakenDescriptors::TakenDescriptors(int below) {
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) return;
  m_fds.push_back(devNull);
  for (int fd = devNull; fd < below - 1;) {
    fd = ::fcntl(devNull, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    m_fds.push_back(fd);
  }
  m_ok = lowestFreeDescriptor() >= below;
}

TakenDescriptors::~TakenDescriptors() {
  for (int fd : m_fds) ::close(fd);
}

std::string describeDescriptor(int fd) {
  char link[64];
  char target[256];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return "?";
  return std::string(target, static_cast<size_t>(n));
}

}  // namespace kpxtest
