#include "tun/tun_packet.h"

#include <cstdint>
#include <cstring>

#include "common/net_constants.h"
#include "common/net_constants6.h"
#include "errors/error_storage.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "packet/packet.h"
#include "packet/packet6.h"
#include "tun/hooks.h"
#include "tun/tcp_redirect.h"
#include "tun/tun_fragments.h"
#include "tun/tun_log.h"
#include "tun/udp_handoff.h"

namespace {

// A packet read from the tunnel to one of the tunnel's own addresses was never routed there:
// the kernel delivers what goes to its own addresses itself. Only a forger writes one, and
// carried it would be a connection of the proxy to itself (a SYN to the proxy's port) or a
// flow to the relay's own socket (a datagram to its port). Dropped and counted before
// anything but its version and destination is read; false for every other packet.
bool droppedAsToOwnAddress(const unsigned char* buffer, int n) {
  const unsigned int version = buffer[0] >> 4;
  const bool own = (version == 4 && n >= 20 &&
                    ((uint32_t{buffer[16]} << 24) | (uint32_t{buffer[17]} << 16) |
                     (uint32_t{buffer[18]} << 8) | buffer[19]) == TUN_LOCAL_ADDRESS) ||
                   (version == 6 && n >= static_cast<int>(IPV6_HEADER_SIZE) &&
                    std::memcmp(buffer + 24, TUN_LOCAL_ADDRESS6.bytes, IPV6_ADDRESS_SIZE) == 0);
  if (!own) return false;
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TUN_TAG,
                  "IPv%u packet to the tunnel's own address read from the TUN device: dropped",
                  version);
  ErrorStorage::incrementCounter(ErrorStorage::ERR_TUN_OWN_ADDRESS, version == 6 ? 6 : 0);
  return true;
}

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
  if (droppedAsToOwnAddress(buffer, n)) return;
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
