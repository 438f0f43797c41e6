#include "tun/tun_packet.h"

#include <cstdint>

#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "packet/packet.h"
#include "packet/packet6.h"
#include "tun/hooks.h"
#include "tun/tcp_redirect.h"
#include "tun/tcp_redirect6.h"
#include "tun/tun_fragments.h"
#include "tun/udp_handoff.h"

namespace {

// An IPv6 packet: TCP is rewritten as IPv4 TCP is, UDP handed to the relay as IPv4 UDP is;
// whatever else the tunnel does not carry is counted by its next header and dropped.
void handleIpv6Packet(int tunFd, unsigned char* buffer, int n) {
  Packet6 packet(buffer, static_cast<unsigned int>(n));
  switch (packet.validate()) {
    case Packet6Check::kValid:
      break;
    case Packet6Check::kNotCarried:
      if (handOffEchoRequest6(buffer, n)) return;
      ErrorStorage::incrementCounter(ErrorStorage::ERR_IPV6_NOT_CARRIED, packet.getNextHeader());
      return;
    case Packet6Check::kMalformed:
    case Packet6Check::kBadChecksum:
      ErrorStorage::incrementCounter(ErrorStorage::ERR_INVALID_PACKET, 6);
      return;
  }
  switch (packet.getNextHeader()) {
    case PROTO_TCP:
      if (rewriteTcp6(packet)) writeTcpToTun(tunFd, buffer, n);
      return;
    case PROTO_UDP:
      handOffUdp(packet);
      return;
    default:
      ErrorStorage::incrementCounter(ErrorStorage::ERR_IPV6_NOT_CARRIED, packet.getNextHeader());
      return;
  }
}

}  // namespace

void handleTunPacket(int tunFd, unsigned char* buffer, int n) {
  const KpxPacketFilterHook filter = g_hooks.packetFilter.load(std::memory_order_acquire);
  if (filter != nullptr && filter(buffer, n, tunFd) == 0) return;
  if (reassembleFragment(&buffer, &n)) return;
  if ((buffer[0] >> 4) == 6) {
    handleIpv6Packet(tunFd, buffer, n);
    return;
  }
  if (handOffEchoRequest(buffer, n)) return;
  Packet packet(buffer, static_cast<unsigned int>(n));
  if (!packet.validate()) {
    ErrorStorage::incrementCounter(ErrorStorage::ERR_INVALID_PACKET, 0);
    return;
  }
  const unsigned char protocol = packet.getProtocol();
  if (protocol == PROTO_TCP) {
    if (rewriteTcp(packet)) writeTcpToTun(tunFd, buffer, n);
  } else if (protocol == PROTO_UDP) {
    handOffUdp(packet);
  }
}
