#include "tun/tun_packet.h"

#include "errors/error_storage.h"
#include "packet/packet.h"
#include "packet/packet6.h"
#include "tun/hooks.h"
#include "tun/tcp_redirect.h"
#include "tun/tcp_redirect6.h"
#include "tun/udp_handoff.h"

namespace {
constexpr unsigned char PROTO_TCP = 6;
constexpr unsigned char PROTO_UDP = 17;

// An IPv6 packet: TCP is rewritten as IPv4 TCP is; whatever else the tunnel does not carry
// is counted by its next header and dropped.
void handleIpv6Packet(int tunFd, unsigned char* buffer, int n) {
  Packet6 packet(buffer, static_cast<unsigned int>(n));
  switch (packet.validate()) {
    case Packet6Check::kValid:
      break;
    case Packet6Check::kNotCarried:
      ErrorStorage::incrementCounter(ErrorStorage::ERR_IPV6_NOT_CARRIED, packet.getNextHeader());
      return;
    case Packet6Check::kMalformed:
    case Packet6Check::kBadChecksum:
      ErrorStorage::incrementCounter(ErrorStorage::ERR_INVALID_PACKET, 6);
      return;
  }
  if (packet.getNextHeader() != PROTO_TCP) {
    ErrorStorage::incrementCounter(ErrorStorage::ERR_IPV6_NOT_CARRIED, packet.getNextHeader());
    return;
  }
  if (rewriteTcp6(packet)) writeTcpToTun(tunFd, buffer, n);
}

}  // namespace

void handleTunPacket(int tunFd, int localUdpSocket, unsigned char* buffer, int n) {
  const KpxPacketFilterHook filter = g_hooks.packetFilter.load(std::memory_order_acquire);
  if (filter != nullptr && filter(buffer, n, tunFd) == 0) return;
  if ((buffer[0] >> 4) == 6) {
    handleIpv6Packet(tunFd, buffer, n);
    return;
  }
  Packet packet(buffer, static_cast<unsigned int>(n));
  if (!packet.validate()) {
    ErrorStorage::incrementCounter(ErrorStorage::ERR_INVALID_PACKET, 0);
    return;
  }
  const unsigned char protocol = packet.getProtocol();
  if (protocol == PROTO_TCP) {
    if (rewriteTcp(packet)) writeTcpToTun(tunFd, buffer, n);
  } else if (protocol == PROTO_UDP) {
    handOffUdp(localUdpSocket, packet);
  }
}
