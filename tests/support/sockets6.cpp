#include "tests/support/sockets6.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace kpxtest {

sockaddr_in6 endpoint6(const Ipv6Address& address, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  std::memcpy(&a.sin6_addr, address.bytes, sizeof a.sin6_addr);
  return a;
}

int udpSocket6(const Ipv6Address& address, uint16_t port) {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 a = endpoint6(address, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendTo6(int fd, const Bytes& data, const Ipv6Address& address, uint16_t port) {
  sockaddr_in6 a = endpoint6(address, port);
  return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         ssize_t(data.size());
}

Ipv6Address addressOf(const sockaddr_in6& a) {
  Ipv6Address out;
  std::memcpy(out.bytes, &a.sin6_addr, sizeof out.bytes);
  return out;
}

std::string text6(const Ipv6Address& a) {
  char text[INET6_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET6, a.bytes, text, sizeof text);
  return text;
}

}  // namespace kpxtest
