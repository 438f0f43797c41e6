// The relay's UDP forwarding as its tests see it in either IP family, so that one test body
// checks both: a table of the two families (UDP_FAMILIES), each with the addresses of the
// tests' hosts, the application's datagrams, sockets on those hosts and the answers that the
// relay writes, decoded alike.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "packet/packet6.h"
#include "tests/support/packets.h"
#include "tests/support/sockets.h"

struct UDPCacheEntry;

namespace kpxtest {

// The hosts of the tests, in the family's addresses.
enum class Host {
  kPeer,       // PEER_ADDRESS, PEER_ADDRESS6
  kOtherPeer,  // OTHER_PEER_ADDRESS, OTHER_PEER_ADDRESS6
  kLoopback,   // 127.0.0.1, ::1
  kTunnelDns,  // TUNNEL_DNS_ADDRESS, TUNNEL_DNS_ADDRESS6
};

// The host's address in each family, as a number and as text; an IPv4 address as dotted text.
uint32_t hostAddress(Host host);
Ipv6Address hostAddress6(Host host);
std::string text4(uint32_t address);
std::string hostText(Host host);
std::string hostText6(Host host);

// An answer packet that the relay wrote into the TUN device, of either family.
struct FamilyAnswer {
  std::string src;  // the source address as text6 or dotted text gives it
  uint16_t srcPort = 0, dstPort = 0;
  std::string dst;
  size_t size = 0;       // bytes of the packet
  size_t ipLength = 0;   // as its IP header says: the total length, or 40 plus the payload length
  size_t udpLength = 0;  // as its UDP header says
  bool checksumsOk = false;
  Bytes payload;
};

struct UdpFamily {
  const char* name;
  int version;
  size_t headers;        // IP and UDP header bytes in front of an answer's data: 28 or 48
  size_t largestAnswer;  // the data of the largest answer that the relay delivers
  size_t largestSent;    // the data of the largest datagram that a socket of the family sends
  std::string (*text)(Host host);
  std::string appText;  // the application's address as text
  // The application's datagram from its address and srcPort to host:dstPort.
  Bytes (*datagram)(uint16_t srcPort, Host to, uint16_t dstPort, const Bytes& payload);
  // A blocking UDP socket bound to host:port (0: any port), -1 on failure.
  int (*socketOn)(Host host, uint16_t port);
  std::unique_ptr<Peer> (*peerOn)(Host host, uint16_t port);
  // Receives one datagram on fd within kWaitMs, with its sender's address.
  bool (*receiveFrom)(int fd, Bytes& out, sockaddr_storage* from);
  // Where a socket on host reaches the flow's socket, which a peer saw send from flowAddress
  // (of either family: a redirected query goes over IPv4); and that address's length.
  sockaddr_storage (*flowAddressFrom)(const sockaddr_storage& flowAddress, Host host);
  socklen_t addressLength;
  FamilyAnswer (*decode)(const Bytes& packet);
  // The flow's destination as the application wrote it, as text.
  std::string (*flowDestination)(const UDPCacheEntry& flow);
};

extern const UdpFamily UDP_IPV4;
extern const UdpFamily UDP_IPV6;
extern const UdpFamily* const UDP_FAMILIES[2];

// The test name's suffix of a family, for INSTANTIATE_TEST_SUITE_P.
struct FamilyName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return info.param->version == 6 ? "IPv6" : "IPv4";
  }
};

}  // namespace kpxtest
