#include "tun/tun_packet.h"

#include <time.h>

#include <cstdint>

#include "errors/error_storage.h"
#include "packet/ipv4_reassembler.h"
#include "packet/packet.h"
#include "packet/packet6.h"
#include "tun/hooks.h"
#include "tun/tcp_redirect.h"
#include "tun/tcp_redirect6.h"
#include "tun/udp_handoff.h"

namespace {
constexpr unsigned char PROTO_TCP = 6;
constexpr unsigned char PROTO_UDP = 17;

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

Ipv4Reassembler* g_reassembler = nullptr;

uint64_t clockMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// A UDP fragment with a sound IPv4 header: version 4, a header of 20 to 60 bytes with its
// checksum right, a total length within the bytes read.
bool isUdpFragment(const unsigned char* p, int n) {
  if (n < 20 || (p[0] >> 4) != 4 || p[9] != PROTO_UDP) return false;
  if ((((p[6] << 8) | p[7]) & 0x3FFF) == 0) return false;
  const unsigned int h = (p[0] & 0x0Fu) * 4u;
  const unsigned int total = static_cast<unsigned int>((p[2] << 8) | p[3]);
  if (h < 20 || total < h || total > static_cast<unsigned int>(n)) return false;
  return Packet(const_cast<unsigned char*>(p), static_cast<unsigned int>(n)).cksum(p, h) == 0;
}

// Keeps the fragment; once its datagram is whole, the datagram goes on as a packet of its
// own. False when the packet is no UDP fragment (or no run reassembles): the caller goes on.
bool reassembleUdp(const unsigned char* buffer, int n) {
  if (g_reassembler == nullptr || !isUdpFragment(buffer, n)) return false;
  const unsigned char* whole = nullptr;
  unsigned int length = 0;
  if (g_reassembler->add(buffer, static_cast<unsigned int>(n), clockMs(), &whole, &length) !=
      Ipv4Reassembler::Result::kComplete) {
    return true;
  }
  Packet packet(const_cast<unsigned char*>(whole), length);
  if (!packet.validate()) {
    ErrorStorage::incrementCounter(ErrorStorage::ERR_INVALID_PACKET, 0);
    return true;
  }
  handOffUdp(packet);
  return true;
}

}  // namespace

void setTunReassembler(Ipv4Reassembler* reassembler) {
  g_reassembler = reassembler;
}

void handleTunPacket(int tunFd, unsigned char* buffer, int n) {
  const KpxPacketFilterHook filter = g_hooks.packetFilter.load(std::memory_order_acquire);
  if (filter != nullptr && filter(buffer, n, tunFd) == 0) return;
  if ((buffer[0] >> 4) == 6) {
    handleIpv6Packet(tunFd, buffer, n);
    return;
  }
  if (reassembleUdp(buffer, n)) return;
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
