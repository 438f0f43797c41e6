#include "udp/udp_datagram.h"

#include <cerrno>

#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "log/rate_limit.h"
#include "packet/packet.h"
#include "packet/packet6.h"
#include "udp/udp_cache.h"

namespace {

constexpr const char* TAG = "[NDK] UdpHookHandler";

bool validIpv6Udp(const Packet6& packet) {
  switch (packet.validate()) {
    case Packet6Check::kValid:
      if (packet.getNextHeader() == PROTO_UDP) return true;
      break;
    case Packet6Check::kNotCarried:
      break;
    case Packet6Check::kMalformed:
    case Packet6Check::kBadChecksum:
      ErrorStorage::incrementCounter(ErrorStorage::ERR_INVALID_PACKET, 6);
      return false;
  }
  ErrorStorage::incrementCounter(ErrorStorage::ERR_IPV6_NOT_CARRIED, packet.getNextHeader());
  return false;
}

// Whether a valid IPv4 packet is a UDP datagram whose UDP length lies between 8 and its IP
// payload. validate() takes TCP too, and a TCP header read as UDP would give a length out
// of its sequence number: the relay does not rely on the TUN loop handing it UDP alone.
// Logged and counted as ERR_INVALID_PACKET, detail 0, when not.
bool udpInside(const Packet& view) {
  const unsigned int header = view.getHeaderLength();
  const unsigned int total = view.getPacketSize();
  if (view.getProtocol() == PROTO_UDP && total >= header + UDP_HEADER_SIZE &&
      view.getUDPLength() >= UDP_HEADER_SIZE && view.getUDPLength() <= total - header)
    return true;
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TAG,
                  "UDP-CTRL handleOutgoingUDP - not a UDP datagram (protocol %u), dropped",
                  view.getProtocol());
  ErrorStorage::incrementCounter(ErrorStorage::ERR_INVALID_PACKET, 0);
  return false;
}

}  // namespace

bool OutgoingDatagram::parse(unsigned char* packet, unsigned int length) {
  m_packet = packet;
  m_length = length;
  m_ipv6 = length > 0 && (packet[0] >> 4) == 6;
  if (m_ipv6) {
    const Packet6 view(packet, length);
    if (!validIpv6Udp(view)) return false;
    m_dataOffset = IPV6_UDP_HEADERS;
    m_dataLength = view.getUDPLength() - UDP_HEADER_SIZE;
    return true;
  }
  const Packet view(packet, length);
  if (!view.validate()) {
    ErrorStorage::incrementCounter(ErrorStorage::ERR_INVALID_PACKET, errno);
    return false;
  }
  if (!udpInside(view)) return false;
  m_dataOffset = view.getHeaderLength() + UDP_HEADER_SIZE;
  m_dataLength = view.getUDPLength() - UDP_HEADER_SIZE;
  return true;
}

UDPCacheEntry* OutgoingDatagram::findFlow() const {
  if (m_ipv6) {
    Packet6 view(m_packet, m_length);
    return addOrRetrieveEntry(view);
  }
  Packet view(m_packet, m_length);
  return addOrRetrieveEntry(view);
}

bool OutgoingDatagram::belongsTo(const UDPCacheEntry& flow) const {
  if (m_ipv6) return flowHolds(flow, Packet6(m_packet, m_length));
  return flowHolds(flow, Packet(m_packet, m_length));
}
