#include "tests/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kpxtest {
namespace {

bool writeFile(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  ssize_t n = ::write(fd, text, std::strlen(text));
  ::close(fd);
  return n == static_cast<ssize_t>(std::strlen(text));
}

bool mapToRoot(uid_t uid, gid_t gid) {
  char map[64];
  writeFile("/proc/self/setgroups", "deny");
  std::snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(uid));
  if (!writeFile("/proc/self/uid_map", map)) return false;
  std::snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(gid));
  return writeFile("/proc/self/gid_map", map);
}

}  // namespace

bool enterPrivateNetns() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  int flags = CLONE_NEWNET;
  if (uid != 0) flags |= CLONE_NEWUSER;
  if (::unshare(flags) != 0) {
    std::fprintf(stderr, "unshare failed: %s\n", std::strerror(errno));
    return false;
  }
  if (uid != 0 && !mapToRoot(uid, gid)) {
    std::fprintf(stderr, "cannot map the user into the new namespace\n");
    return false;
  }
  const char* commands =
      "ip link set lo up && ip addr add 172.21.39.91/32 dev lo && "
      "ip addr add 203.0.113.37/32 dev lo";
  if (std::system(commands) != 0) {
    std::fprintf(stderr, "cannot set up lo in the private namespace\n");
    return false;
  }
  return true;
}

bool allowPingSockets(bool allow) {
  char range[32] = "1 0";
  if (allow) {
    // The group itself: a namespace of the test's own user maps no other.
    const unsigned gid = static_cast<unsigned>(::getegid());
    std::snprintf(range, sizeof range, "%u %u", gid, gid);
  }
  return writeFile("/proc/sys/net/ipv4/ping_group_range", range);
}

}  // namespace kpxtest
