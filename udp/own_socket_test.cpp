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

// A socket on a port of its own: IPv4 on loopback, or IPv6 on the wildcard address, which
// takes IPv4 as well; -1 when it cannot be had.
int boundSocket(int family) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (family == AF_INET) {
    const sockaddr_in a = loopbackAt(0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  } else {
    const int dualStack = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof dualStack);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  }
  close(fd);
  return -1;
}

// The senders that the relay's control socket may see, and whether each is one of this
// process's sockets: an IPv4 socket on loopback, a dual-stack IPv6 socket on the wildcard
// address (how a Java host's DatagramChannel sends), and the same ports once the sockets
// are closed, or a port that nothing holds.
TEST(OwnSocket, ASenderIsOursWhileASocketOfThisProcessHoldsItsPort) {
  const struct {
    const char* name;
    int family;
    bool closeFirst;
    bool ours;
  } cases[] = {
      {"IPv4 socket, open", AF_INET, false, true},
      {"dual-stack IPv6 socket, open", AF_INET6, false, true},
      {"IPv4 socket, closed", AF_INET, true, false},
      {"dual-stack IPv6 socket, closed", AF_INET6, true, false},
  };
  for (const auto& c : cases) {
    const int fd = boundSocket(c.family);
    ASSERT_GE(fd, 0) << c.name;
    const uint16_t port = localPort(fd);
    if (c.closeFirst) close(fd);
    EXPECT_EQ(sentFromThisProcess(loopbackAt(port)), c.ours) << c.name;
    if (!c.closeFirst) close(fd);
  }
  // Another address than the one an IPv4 socket is bound to is not its.
  const int fd = boundSocket(AF_INET);
  sockaddr_in other = loopbackAt(localPort(fd));
  other.sin_addr.s_addr = htonl(LOOPBACK_ADDRESS + 1);
  EXPECT_FALSE(sentFromThisProcess(other));
  close(fd);
  sockaddr_in notInet = loopbackAt(1);
  notInet.sin_family = AF_UNIX;
  EXPECT_FALSE(sentFromThisProcess(notInet));
}

}  // namespace
