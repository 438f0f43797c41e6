// IPv6 UDP sockets on the test namespace's IPv6 stand-ins for the Internet, which host()
// (java_host.h) puts on lo beside the IPv4 ones; Peer (sockets.h) answers on them too.
#pragma once

#include <netinet/in.h>

#include <string>

#include "packet/packet6.h"
#include "tests/support/packets.h"

namespace kpxtest {

// 2001:db8:5::7 and 2001:db8:5::8, held by lo in the namespace.
constexpr Ipv6Address PEER_ADDRESS6 = {
    {0x20, 0x01, 0x0d, 0xb8, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07}};
constexpr Ipv6Address OTHER_PEER_ADDRESS6 = {
    {0x20, 0x01, 0x0d, 0xb8, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08}};
// An application's address in the tunnel: never bound, only written into packets.
constexpr Ipv6Address APP_ADDRESS6 = {
    {0xfd, 0x6b, 0x70, 0x78, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}};

sockaddr_in6 endpoint6(const Ipv6Address& address, uint16_t port);
// Bound, blocking, IPv6 only; -1 on failure.
int udpSocket6(const Ipv6Address& address, uint16_t port);
bool sendTo6(int fd, const Bytes& data, const Ipv6Address& address, uint16_t port);
Ipv6Address addressOf(const sockaddr_in6& a);
// "2001:db8:5::7" for the log lines the relay writes.
std::string text6(const Ipv6Address& a);

}  // namespace kpxtest
