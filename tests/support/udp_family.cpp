#include "tests/support/udp_family.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <utility>

#include "common/net_constants.h"
#include "common/net_constants6.h"
#include "tests/support/packets6.h"
#include "tests/support/sockets6.h"
#include "udp/flow_table.h"

namespace kpxtest {

namespace {

constexpr uint32_t APP4 = ip(10, 0, 0, 2);
constexpr Ipv6Address LOOPBACK6 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

struct HostAddresses {
  uint32_t v4;
  Ipv6Address v6;
};
// By Host.
constexpr HostAddresses HOSTS[] = {{PEER_ADDRESS, PEER_ADDRESS6},
                                   {OTHER_PEER_ADDRESS, OTHER_PEER_ADDRESS6},
                                   {LOOPBACK_ADDRESS, LOOPBACK6},
                                   {TUNNEL_DNS_ADDRESS, TUNNEL_DNS_ADDRESS6}};

}  // namespace

uint32_t hostAddress(Host host) {
  return HOSTS[static_cast<int>(host)].v4;
}

Ipv6Address hostAddress6(Host host) {
  return HOSTS[static_cast<int>(host)].v6;
}

std::string text4(uint32_t address) {
  in_addr a{htonl(address)};
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::string hostText(Host host) {
  return text4(hostAddress(host));
}

std::string hostText6(Host host) {
  return text6(hostAddress6(host));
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

// The fields that a decoded packet of either family has alike.
template <class Decoded>
FamilyAnswer answerOf(const Decoded& p, std::string src, std::string dst, size_t ipLength,
                      bool checksumsOk) {
  FamilyAnswer a;
  a.src = std::move(src);
  a.dst = std::move(dst);
  a.srcPort = p.srcPort;
  a.dstPort = p.dstPort;
  a.size = p.size;
  a.ipLength = ipLength;
  a.udpLength = p.udpLength;
  a.checksumsOk = checksumsOk;
  a.payload = p.payload;
  return a;
}

FamilyAnswer decode4(const Bytes& packet) {
  const TunPacket p = decode(packet);
  return answerOf(p, text4(p.src), text4(p.dst), p.totalLength,
                  p.ipChecksumOk && p.udpChecksumOk && p.protocol == 17);
}

FamilyAnswer decodeAnswer6(const Bytes& packet) {
  const Tun6Packet p = decode6(packet);
  return answerOf(p, text6(p.src), text6(p.dst), 40u + p.payloadLength,
                  p.checksumOk && p.version == 6 && p.nextHeader == 17 && p.hopLimit == 64);
}

// The family's operations on a host, from the host's address in it.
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

Bytes datagram4(uint16_t srcPort, Host to, uint16_t dstPort, const Bytes& payload) {
  return udpPacket(APP4, srcPort, hostAddress(to), dstPort, payload);
}
Bytes datagram6(uint16_t srcPort, Host to, uint16_t dstPort, const Bytes& payload) {
  return udp6Packet(APP_ADDRESS6, srcPort, hostAddress6(to), dstPort, payload);
}
std::string destination4(const UDPCacheEntry& flow) {
  return text4(flow.dstIP);
}
std::string destination6(const UDPCacheEntry& flow) {
  return text6(flowAddresses6(flow)->dst);
}

}  // namespace

const UdpFamily UDP_IPV4{"IPv4",
                         4,
                         28,
                         MAX_UDP_DATA,
                         MAX_UDP_DATA,
                         hostText,
                         text4(APP4),
                         datagram4,
                         socketOn<hostAddress, udpSocket>,
                         peerOn<hostAddress>,
                         receiveFrom<sockaddr_in>,
                         flowAddressFrom4,
                         sizeof(sockaddr_in),
                         decode4,
                         destination4};
const UdpFamily UDP_IPV6{"IPv6",
                         6,
                         48,
                         PACKET_BUFFER_SIZE - 48,
                         65527,
                         hostText6,
                         text6(APP_ADDRESS6),
                         datagram6,
                         socketOn<hostAddress6, udpSocket6>,
                         peerOn<hostAddress6>,
                         receiveFrom<sockaddr_in6>,
                         flowAddressFrom6,
                         sizeof(sockaddr_in6),
                         decodeAnswer6,
                         destination6};

const UdpFamily* const UDP_FAMILIES[2] = {&UDP_IPV4, &UDP_IPV6};

}  // namespace kpxtest
