#include "udp/own_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/net_constants.h"
#include "tests/support/sockets.h"

using namespace kpxtest;

namespace {

sockaddr_in loopbackAt(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(LOOPBACK_ADDRESS);
  return a;
}

struct Options {
  bool v6only = false;
  bool reuse = false;  // SO_REUSEADDR
};

// A socket on a port of its own: IPv4 on loopback, or IPv6 on the wildcard address, which
// takes IPv4 as well unless it is IPv6-only; -1 when it cannot be had.
int boundSocket(int family, Options options) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1, v6only = options.v6only ? 1 : 0;
  if (options.reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET) {
    const sockaddr_in a = loopbackAt(0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  }
  close(fd);
  return -1;
}

// The senders that the relay's control socket may see, and whether each is one of this
// process's sockets, by the socket tables (sentFromThisProcess) and, as where they cannot
// be read, by this process's sockets alone (boundHereAlone): an IPv4 socket on loopback, a
// dual-stack IPv6 socket on the wildcard address (how a Java host's DatagramChannel sends),
// an IPv6-only one (which cannot send IPv4), one with SO_REUSEADDR (which another process
// could share: only the tables tell that none does), and the same ports once closed.
TEST(OwnSocket, ASenderIsOursWhileASocketOfThisProcessAloneHoldsItsPort) {
  const struct {
    const char* name;
    int family;
    Options options;
    bool closeFirst;
    bool byTables;
    bool alone;
  } cases[] = {
      {"IPv4 socket, open", AF_INET, {}, false, true, true},
      {"dual-stack IPv6 socket, open", AF_INET6, {}, false, true, true},
      {"IPv6-only socket, open", AF_INET6, {true, false}, false, true, false},
      {"IPv4 socket with SO_REUSEADDR", AF_INET, {false, true}, false, true, false},
      {"IPv4 socket, closed", AF_INET, {}, true, false, false},
      {"dual-stack IPv6 socket, closed", AF_INET6, {}, true, false, false},
  };
  for (const auto& c : cases) {
    const int fd = boundSocket(c.family, c.options);
    ASSERT_GE(fd, 0) << c.name;
    const sockaddr_in sender = loopbackAt(localPort(fd));
    if (c.closeFirst) close(fd);
    EXPECT_EQ(sentFromThisProcess(sender), c.byTables) << c.name;
    EXPECT_EQ(boundHereAlone(sender), c.alone) << c.name;
    if (!c.closeFirst) close(fd);
  }
  // Another address than the one an IPv4 socket is bound to is not its.
  const int fd = boundSocket(AF_INET, {});
  sockaddr_in other = loopbackAt(localPort(fd));
  other.sin_addr.s_addr = htonl(LOOPBACK_ADDRESS + 1);
  EXPECT_FALSE(sentFromThisProcess(other));
  EXPECT_FALSE(boundHereAlone(other));
  close(fd);
  sockaddr_in notInet = loopbackAt(1);
  notInet.sin_family = AF_UNIX;
  EXPECT_FALSE(sentFromThisProcess(notInet));
  EXPECT_FALSE(boundHereAlone(notInet));
}

}  // namespace
