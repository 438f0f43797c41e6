#include "tests/support/udp_family.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "common/net_constants.h"
#include "common/net_constants6.h"
#include "tests/support/packets6.h"
#include "tests/support/sockets6.h"
#include "udp/flow_table.h"

namespace kpxtest {

namespace {

constexpr uint32_t APP4 = ip(10, 0, 0, 2);
constexpr Ipv6Address LOOPBACK6 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

}  // namespace

uint32_t hostAddress(Host host) {
  switch (host) {
    case Host::kPeer:
      return PEER_ADDRESS;
    case Host::kOtherPeer:
      return OTHER_PEER_ADDRESS;
    case Host::kLoopback:
      return LOOPBACK_ADDRESS;
    case Host::kTunnelDns:
      return TUNNEL_DNS_ADDRESS;
  }
  return 0;
}

Ipv6Address hostAddress6(Host host) {
  switch (host) {
    case Host::kPeer:
      return PEER_ADDRESS6;
    case Host::kOtherPeer:
      return OTHER_PEER_ADDRESS6;
    case Host::kLoopback:
      return LOOPBACK6;
    case Host::kTunnelDns:
      return TUNNEL_DNS_ADDRESS6;
  }
  return {};
}

std::string text4(uint32_t address) {
  in_addr a{htonl(address)};
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

namespace {

sockaddr_storage stored(const void* address, size_t length) {
  sockaddr_storage out{};
  std::memcpy(&out, address, length);
  return out;
}

// IPv4: the flow's socket is bound to no address; every local host reaches it where the
// peer saw it.
sockaddr_storage flowAddressFrom4(const sockaddr_storage& flowAddress, Host) {
  return flowAddress;
}

// IPv6: at its port on the forger's own address. The port lies where it lies in either
// family's address, whichever the peer saw.
sockaddr_storage flowAddressFrom6(const sockaddr_storage& flowAddress, Host host) {
  sockaddr_in seen;
  std::memcpy(&seen, &flowAddress, sizeof seen);
  const sockaddr_in6 to = endpoint6(hostAddress6(host), ntohs(seen.sin_port));
  return stored(&to, sizeof to);
}

FamilyAnswer decode4(const Bytes& packet) {
  const TunPacket p = decode(packet);
  FamilyAnswer a;
  a.src = text4(p.src);
  a.dst = text4(p.dst);
  a.srcPort = p.srcPort;
  a.dstPort = p.dstPort;
  a.size = p.size;
  a.ipLength = p.totalLength;
  a.udpLength = p.udpLength;
  a.checksumsOk = p.ipChecksumOk && p.udpChecksumOk && p.protocol == 17;
  a.payload = p.payload;
  return a;
}

FamilyAnswer decodeAnswer6(const Bytes& packet) {
  const Tun6Packet p = decode6(packet);
  FamilyAnswer a;
  a.src = text6(p.src);
  a.dst = text6(p.dst);
  a.srcPort = p.srcPort;
  a.dstPort = p.dstPort;
  a.size = p.size;
  a.ipLength = 40u + p.payloadLength;
  a.udpLength = p.udpLength;
  a.checksumsOk = p.checksumOk && p.version == 6 && p.nextHeader == 17 && p.hopLimit == 64;
  a.payload = p.payload;
  return a;
}

// The family's operations on a host, from the host's address in it.
template <auto addressOf, auto textOf>
std::string textOn(Host host) {
  return textOf(addressOf(host));
}
template <auto addressOf, auto socketAt>
int socketOn(Host host, uint16_t port) {
  return socketAt(addressOf(host), port);
}
template <auto addressOf>
std::unique_ptr<Peer> peerOn(Host host, uint16_t port) {
  return std::make_unique<Peer>(addressOf(host), port);
}
template <class SocketAddress>
bool receiveFrom(int fd, Bytes& out, sockaddr_storage* from) {
  SocketAddress sender{};
  const bool got = receive(fd, out, kWaitMs, &sender);
  *from = stored(&sender, sizeof sender);
  return got;
}

}  // namespace

const UdpFamily UDP_IPV4{
    "IPv4",
    4,
    28,
    MAX_UDP_DATA,
    MAX_UDP_DATA,
    textOn<hostAddress, text4>,
    text4(APP4),
    [](uint16_t srcPort, Host to, uint16_t dstPort, const Bytes& payload) {
      return udpPacket(APP4, srcPort, hostAddress(to), dstPort, payload);
    },
    socketOn<hostAddress, udpSocket>,
    peerOn<hostAddress>,
    receiveFrom<sockaddr_in>,
    flowAddressFrom4,
    sizeof(sockaddr_in),
    decode4,
    [](const UDPCacheEntry& flow) { return text4(flow.dstIP); },
};

const UdpFamily UDP_IPV6{
    "IPv6",
    6,
    48,
    PACKET_BUFFER_SIZE - 48,
    65527,
    textOn<hostAddress6, text6>,
    text6(APP_ADDRESS6),
    [](uint16_t srcPort, Host to, uint16_t dstPort, const Bytes& payload) {
      return udp6Packet(APP_ADDRESS6, srcPort, hostAddress6(to), dstPort, payload);
    },
    socketOn<hostAddress6, udpSocket6>,
    peerOn<hostAddress6>,
    receiveFrom<sockaddr_in6>,
    flowAddressFrom6,
    sizeof(sockaddr_in6),
    decodeAnswer6,
    [](const UDPCacheEntry& flow) { return text6(flowAddresses6(flow)->dst); },
};

const UdpFamily* const UDP_FAMILIES[2] = {&UDP_IPV4, &UDP_IPV6};

}  // namespace kpxtest
