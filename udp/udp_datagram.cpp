#include "udp/udp_datagram.h"

#include <cerrno>

#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "packet/packet.h"
#include "packet/packet6.h"
#include "udp/udp_cache.h"

namespace {

constexpr unsigned int UDP_HEADER_SIZE = 8;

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
  // validate() holds the UDP length between 8 and the IP payload, as a receiving host does.
  if (!view.validate()) {
    ErrorStorage::incrementCounter(ErrorStorage::ERR_INVALID_PACKET, errno);
    return false;
  }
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
