#include "tun/tun_packet.h"

#include "errors/error_storage.h"
#include "packet/packet.h"
#include "tun/hooks.h"
#include "tun/tcp_redirect.h"
#include "tun/udp_handoff.h"

namespace {
constexpr unsigned char PROTO_TCP = 6;
constexpr unsigned char PROTO_UDP = 17;
}  // namespace

void handleTunPacket(int tunFd, int localUdpSocket, unsigned char* buffer, int n) {
  const KpxPacketFilterHook filter = g_hooks.packetFilter.load(std::memory_order_acquire);
  if (filter != nullptr && filter(buffer, n, tunFd) == 0) return;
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
