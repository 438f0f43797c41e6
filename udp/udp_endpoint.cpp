#include "udp/udp_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/net_constants.h"
#include "packet/packet.h"
#include "packet/packet6.h"
#include "udp/flow_table.h"
#include "udp/relay_run.h"
#include "udp/udp_endpoint6.h"

namespace {

struct Endpoint {
  uint32_t address;  // host order
  uint16_t port;
};

bool redirectsDns(uint32_t address, uint16_t port) {
  return relayRun().dns.enabled && address == TUNNEL_DNS_ADDRESS && port == DNS_PORT;
}

// Where the datagrams of the application's destination go, and so who answers them.
Endpoint sendDestination(uint32_t address, uint16_t port) {
  if (redirectsDns(address, port))
    return {LOOPBACK_ADDRESS, static_cast<uint16_t>(relayRun().dns.port)};
  return {address, port};
}

// The answers' source as the application is to see it.
Endpoint answerSource(const UDPCacheEntry& flow) {
  if (relayRun().dns.enabled && flow.dstIP == LOOPBACK_ADDRESS &&
      flow.dstPort == relayRun().dns.port)
    return {TUNNEL_DNS_ADDRESS, DNS_PORT};
  return {flow.dstIP, flow.dstPort};
}

FlowPeer flowPeer4(const UDPCacheEntry& flow) {
  const Endpoint to = sendDestination(flow.dstIP, flow.dstPort);
  FlowPeer peer{};
  peer.length = sizeof(sockaddr_in);
  peer.address.v4.sin_family = AF_INET;
  peer.address.v4.sin_port = htons(to.port);
  peer.address.v4.sin_addr.s_addr = htonl(to.address);
  return peer;
}

bool isFlowPeer4(const sockaddr_in& sender, const sockaddr_in& peer) {
  return sender.sin_family == AF_INET && sender.sin_addr.s_addr == peer.sin_addr.s_addr &&
         sender.sin_port == peer.sin_port;
}

bool buildAnswerHeaders4(const UDPCacheEntry& flow, unsigned char* buffer, unsigned int length) {
  const Endpoint source = answerSource(flow);
  const auto n = static_cast<unsigned short>(length);
  return length <= 0xFFFF &&
         Packet::buildIPv4Header(buffer, n, PROTO_UDP, source.address, flow.srcIP) &&
         Packet::buildUDPHeader(buffer, n, source.port, flow.srcPort);
}

}  // namespace

bool redirectsQuery(const UDPCacheEntry& flow) {
  const FlowAddresses6* addresses = flowAddresses6(flow);
  return addresses != nullptr ? redirectsDns6(flow, *addresses)
                              : redirectsDns(flow.dstIP, flow.dstPort);
}

FlowPeer flowPeer(const UDPCacheEntry& flow) {
  const FlowAddresses6* addresses = flowAddresses6(flow);
  return addresses != nullptr ? flowPeer6(flow, *addresses) : flowPeer4(flow);
}

bool isFlowPeer(const PeerAddress& sender, const FlowPeer& peer) {
  return peer.address.any.sa_family == AF_INET6 ? isFlowPeer6(sender.v6, peer.address.v6)
                                                : isFlowPeer4(sender.v4, peer.address.v4);
}

void formatAddress(const PeerAddress& address, char* text, size_t size) {
  const bool v6 = address.any.sa_family == AF_INET6;
  const void* bytes = v6 ? static_cast<const void*>(&address.v6.sin6_addr) : &address.v4.sin_addr;
  if (inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, static_cast<socklen_t>(size)) == nullptr)
    std::snprintf(text, size, "?");
}

void formatPeer(const PeerAddress& address, char* text, size_t size) {
  char host[INET6_ADDRSTRLEN];
  formatAddress(address, host, sizeof host);
  const bool v6 = address.any.sa_family == AF_INET6;
  std::snprintf(text, size, v6 ? "[%s]:%d" : "%s:%d", host,
                ntohs(v6 ? address.v6.sin6_port : address.v4.sin_port));
}

int openPeerSocket(const UDPCacheEntry& flow) {
  const FlowAddresses6* addresses = flowAddresses6(flow);
  const int fd = socket(addresses != nullptr ? AF_INET6 : AF_INET,
                        SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd == -1 || addresses == nullptr || setUpSocket6(fd, flow, *addresses)) return fd;
  const int error = errno;
  close(fd);
  errno = error;
  return -1;
}

unsigned int answerHeaderSize(const UDPCacheEntry& flow) {
  return answerHeaderSize(flow.ipVersion);
}

unsigned int answerHeaderSize(int ipVersion) {
  return ipVersion == 6 ? IPV6_UDP_HEADERS : IPV4_UDP_HEADERS;
}

bool buildAnswerHeaders(const UDPCacheEntry& flow, unsigned char* buffer, unsigned int length) {
  const FlowAddresses6* addresses = flowAddresses6(flow);
  return addresses != nullptr ? buildAnswerHeaders6(flow, *addresses, buffer, length)
                              : buildAnswerHeaders4(flow, buffer, length);
}
