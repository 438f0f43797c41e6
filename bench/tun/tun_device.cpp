#include "bench/tun/tun_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/net_constants.h"

namespace kpxbench {
namespace {

bool fail(const char* what) {
  std::fprintf(stderr, "TUN device: %s: %s\n", what, std::strerror(errno));
  return false;
}

sockaddr_in inet(uint32_t address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  return a;
}

bool addRoute(int sock, const char* name, uint32_t network, uint32_t mask) {
  rtentry route{};
  sockaddr_in dst = inet(network);
  sockaddr_in genmask = inet(mask);
  std::memcpy(&route.rt_dst, &dst, sizeof dst);
  std::memcpy(&route.rt_genmask, &genmask, sizeof genmask);
  route.rt_flags = RTF_UP | (mask == 0xFFFFFFFF ? RTF_HOST : 0);
  char device[IFNAMSIZ];
  std::snprintf(device, sizeof device, "%s", name);
  route.rt_dev = device;
  return ioctl(sock, SIOCADDRT, &route) == 0;
}

bool setUp(int sock, const char* name) {
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return fail("SIOCGIFFLAGS");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) return fail("SIOCSIFFLAGS");
  return true;
}

}  // namespace

int openTun(const char* name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool configureTun(const char* name, int mtu, int queueLength) {
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return fail("socket");
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  sockaddr_in address = inet(TUN_LOCAL_ADDRESS);
  std::memcpy(&ifr.ifr_addr, &address, sizeof address);
  bool ok = ioctl(sock, SIOCSIFADDR, &ifr) == 0 || fail("SIOCSIFADDR");
  sockaddr_in mask = inet(0xFFFFFFFF);
  std::memcpy(&ifr.ifr_netmask, &mask, sizeof mask);
  ok = ok && (ioctl(sock, SIOCSIFNETMASK, &ifr) == 0 || fail("SIOCSIFNETMASK"));
  ifr.ifr_mtu = mtu;
  ok = ok && (ioctl(sock, SIOCSIFMTU, &ifr) == 0 || fail("SIOCSIFMTU"));
  ok = ok && setUp(sock, name);
  ifr.ifr_qlen = queueLength;
  ok = ok && (ioctl(sock, SIOCSIFTXQLEN, &ifr) == 0 || fail("SIOCSIFTXQLEN"));
  ok = ok &&
       (addRoute(sock, name, REDIRECT_ADDRESS, 0xFFFFFFFF) || fail("route to REDIRECT_ADDRESS"));
  ok = ok && (addRoute(sock, name, 0xC6336400, 0xFFFFFF00) || fail("route to 198.51.100.0/24"));
  close(sock);
  return ok;
}

bool setMtu(const char* name, int mtu) {
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return fail("socket");
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  ifr.ifr_mtu = mtu;
  const bool ok = ioctl(sock, SIOCSIFMTU, &ifr) == 0 || fail("SIOCSIFMTU");
  close(sock);
  return ok;
}

bool loopbackUp() {
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return fail("socket");
  const bool ok = setUp(sock, "lo");
  close(sock);
  return ok;
}

}  // namespace kpxbench
