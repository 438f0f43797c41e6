/*
 * Creates a TUN device and sets its addresses, MTU, queue and routes through ioctls on short-lived
 * sockets. openTun comes first, because the configuring functions find the device by name, and its
 * descriptor must stay open while they and the traffic use it. Within a configuring function the
 * first failure skips the remaining steps, is printed with errno and still reaches the close of
 * the socket. Settings made before the failure stay in place.
 */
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
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "common/net_constants.h"
#include "common/net_constants6.h"

namespace kpxbench {
namespace {

// Returning false lets a call end an || chain, as in "ioctl(...) == 0 || fail(...)". It reads
// errno, so nothing that may change errno can come between the failure and this call.
bool fail(const char* what) {
  std::fprintf(stderr, "TUN device: %s: %s\n", what, std::strerror(errno));
  return false;
}

// Takes the address in host byte order: 0xC6336400 becomes 198.51.100.0. Masks go through it too.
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
  // An all-ones mask names a single address, which the kernel takes as a host route.
  route.rt_flags = RTF_UP | (mask == 0xFFFFFFFF ? RTF_HOST : 0);
  // rt_dev is a non-const char pointer, hence the local copy, which has to live until the ioctl
  // returns.
  char device[IFNAMSIZ];
  std::snprintf(device, sizeof device, "%s", name);
  route.rt_dev = device;
  return ioctl(sock, SIOCADDRT, &route) == 0;
}

bool setUp(int sock, const char* name) {
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  // SIOCSIFFLAGS replaces the flags as a whole, so the current ones are read first and kept.
  if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return fail("SIOCGIFFLAGS");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) return fail("SIOCSIFFLAGS");
  return true;
}

// The kernel's struct in6_ifreq, which the C library's headers do not declare.
struct In6Ifreq {
  in6_addr address;
  uint32_t prefixLength;
  int ifindex;
};

in6_addr inet6(const Ipv6Address& a) {
  in6_addr out{};
  std::memcpy(out.s6_addr, a.bytes, sizeof out.s6_addr);
  return out;
}

bool addRoute6(int sock, int ifindex, const in6_addr& network, int prefixLength) {
  in6_rtmsg route{};
  route.rtmsg_dst = network;
  route.rtmsg_dst_len = static_cast<unsigned short>(prefixLength);
  route.rtmsg_metric = 1;
  route.rtmsg_flags = RTF_UP | (prefixLength == 128 ? RTF_HOST : 0);
  route.rtmsg_ifindex = ifindex;
  return ioctl(sock, SIOCADDRT, &route) == 0;
}

bool writeText(const char* path, const char* text) {
  std::ofstream f(path);
  return static_cast<bool>(f << text);
}

}  // namespace

int openTun(const char* name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  // With IFF_NO_PI each read and write starts at the IP header, with no packet information before
  // it.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    // close may overwrite errno, and the caller needs the reason TUNSETIFF failed.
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
  // The address, netmask, MTU and queue length share one union in ifreq, so each is filled in just
  // before its own ioctl. The name lies outside it and is set once.
  std::memcpy(&ifr.ifr_addr, &address, sizeof address);
  bool ok = ioctl(sock, SIOCSIFADDR, &ifr) == 0 || fail("SIOCSIFADDR");
  sockaddr_in mask = inet(0xFFFFFFFF);
  std::memcpy(&ifr.ifr_netmask, &mask, sizeof mask);
  ok = ok && (ioctl(sock, SIOCSIFNETMASK, &ifr) == 0 || fail("SIOCSIFNETMASK"));
  ifr.ifr_mtu = mtu;
  ok = ok && (ioctl(sock, SIOCSIFMTU, &ifr) == 0 || fail("SIOCSIFMTU"));
  // The device must be up before the routes are added: the kernel refuses a route through one that
  // is down.
  ok = ok && setUp(sock, name);
  ifr.ifr_qlen = queueLength;
  ok = ok && (ioctl(sock, SIOCSIFTXQLEN, &ifr) == 0 || fail("SIOCSIFTXQLEN"));
  ok = ok &&
       (addRoute(sock, name, REDIRECT_ADDRESS, 0xFFFFFFFF) || fail("route to REDIRECT_ADDRESS"));
  ok = ok && (addRoute(sock, name, 0xC6336400, 0xFFFFFF00) || fail("route to 198.51.100.0/24"));
  close(sock);
  return ok;
}

bool noLinkLocal6() {
  return (writeText("/proc/sys/net/ipv6/conf/default/addr_gen_mode", "1") &&
          writeText("/proc/sys/net/ipv6/conf/default/accept_dad", "0")) ||
         fail("IPv6 defaults");
}

bool configureTun6(const char* name) {
  // The IPv6 requests name the device by index, where the IPv4 ones take its name; 0 means no such
  // device.
  const int ifindex = static_cast<int>(if_nametoindex(name));
  if (ifindex == 0) return fail("if_nametoindex");
  const int sock = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return fail("IPv6 socket");
  In6Ifreq address{inet6(TUN_LOCAL_ADDRESS6), 128, ifindex};
  bool ok = ioctl(sock, SIOCSIFADDR, &address) == 0 || fail("IPv6 SIOCSIFADDR");
  ok = ok && (addRoute6(sock, ifindex, inet6(REDIRECT_ADDRESS6), 128) ||
              fail("route to REDIRECT_ADDRESS6"));
  ok = ok && (addRoute6(sock, ifindex, inet6(BENCH_SERVER_NETWORK6), 64) ||
              fail("route to 2001:db8:5::/64"));
  close(sock);
  return ok;
}

namespace {

// One interface ioctl that sets a field of ifreq on NAME; false after printing what failed.
template <typename Set>
bool setInterface(const char* name, unsigned long request, const char* what, Set set) {
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return fail("socket");
  ifreq ifr{};
  // The name is in place before the callback runs, so the callback fills in just the one field
  // that the request reads.
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  set(ifr);
  const bool ok = ioctl(sock, request, &ifr) == 0 || fail(what);
  close(sock);
  return ok;
}

}  // namespace

bool setMtu(const char* name, int mtu) {
  return setInterface(name, SIOCSIFMTU, "SIOCSIFMTU", [mtu](ifreq& ifr) { ifr.ifr_mtu = mtu; });
}

bool setQueueLength(const char* name, int queueLength) {
  return setInterface(name, SIOCSIFTXQLEN, "SIOCSIFTXQLEN",
                      [queueLength](ifreq& ifr) { ifr.ifr_qlen = queueLength; });
}

bool loopbackUp() {
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return fail("socket");
  // A new network namespace starts with its loopback interface down.
  const bool ok = setUp(sock, "lo");
  close(sock);
  return ok;
}

}  // namespace kpxbench
