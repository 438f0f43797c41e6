#include "udp/udp_endpoint6.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/net_constants.h"
#include "common/net_constants6.h"
#include "packet/packet6.h"
#include "udp/flow_table.h"
#include "udp/relay_run.h"

namespace {

sockaddr_in6 socketAddress6(const Ipv6Address& address, uint16_t port) {
  sockaddr_in6 out{};
  out.sin6_family = AF_INET6;
  out.sin6_port = htons(port);
  std::memcpy(&out.sin6_addr, address.bytes, IPV6_ADDRESS_SIZE);
  return out;
}

// ::ffff:a.b.c.d, the IPv4 address as an IPv4-mapped IPv6 one.
Ipv6Address mapped(uint32_t address) {
  Ipv6Address out{};
  out.bytes[10] = 0xff;
  out.bytes[11] = 0xff;
  out.bytes[12] = static_cast<unsigned char>(address >> 24);
  out.bytes[13] = static_cast<unsigned char>(address >> 16);
  out.bytes[14] = static_cast<unsigned char>(address >> 8);
  out.bytes[15] = static_cast<unsigned char>(address);
  return out;
}

}  // namespace

bool redirectsDns6(const UDPCacheEntry& flow, const FlowAddresses6& addresses) {
  return relayRun().dns.enabled && flow.dstPort == DNS_PORT && addresses.dst == TUNNEL_DNS_ADDRESS6;
}

FlowPeer flowPeer6(const UDPCacheEntry& flow, const FlowAddresses6& addresses) {
  FlowPeer peer{};
  peer.length = sizeof(sockaddr_in6);
  peer.address.v6 =
      redirectsDns6(flow, addresses)
          ? socketAddress6(mapped(LOOPBACK_ADDRESS), static_cast<uint16_t>(relayRun().dns.port))
          : socketAddress6(addresses.dst, flow.dstPort);
  return peer;
}

bool isFlowPeer6(const sockaddr_in6& sender, const sockaddr_in6& peer) {
  return sender.sin6_family == AF_INET6 && sender.sin6_port == peer.sin6_port &&
         std::memcmp(&sender.sin6_addr, &peer.sin6_addr, sizeof peer.sin6_addr) == 0;
}

bool setUpSocket6(int fd, const UDPCacheEntry& flow, const FlowAddresses6& addresses) {
  // Only the relay's own choice of peer, never an address in an app's packet, may be IPv4.
  const int v6only = redirectsDns6(flow, addresses) ? 0 : 1;
  return setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) == 0;
}

bool buildAnswerHeaders6(const UDPCacheEntry& flow, const FlowAddresses6& addresses,
                         unsigned char* buffer, unsigned int length) {
  if (Packet6::buildUDPPacket(buffer, length, addresses.dst, flow.dstPort, addresses.src,
                              flow.srcPort))
    return true;
  errno = EMSGSIZE;
  return false;
}
