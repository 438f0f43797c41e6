#include "udp/udp_datagram.h"

#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "log/rate_limit.h"
#include "packet/packet.h"
#include "packet/packet6.h"
#include "udp/flow_table.h"
#include "udp/relay_tag.h"

namespace {

// The lengths of a datagram whose IP header of header bytes, and the UDP header behind it,
// lie within the total length, and whose UDP length lies between 8 and its IP payload. The
// caller has made sure that the UDP header lies within the bytes received.
bool udpLengthHolds(unsigned int header, unsigned int total, unsigned int udpLength) {
  return udpLength >= UDP_HEADER_SIZE && udpLength <= total - header;
}

void refuse4(const unsigned char* packet, unsigned int length) {
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG,
                  "UDP-CTRL handleOutgoingUDP - not a UDP datagram (protocol %u), dropped",
                  length > 9 ? packet[9] : 0u);
  ErrorStorage::incrementCounter(ErrorStorage::ERR_INVALID_PACKET, 0);
}

}  // namespace

bool OutgoingDatagram::parse(unsigned char* packet, unsigned int length) {
  m_packet = packet;
  m_length = length;
  m_ipv6 = length > 0 && (packet[0] >> 4) == 6;
  if (m_ipv6) {
    const Packet6 view(packet, length);
    if (length < IPV6_HEADER_SIZE || view.getPayloadLength() > length - IPV6_HEADER_SIZE) {
      ErrorStorage::incrementCounter(ErrorStorage::ERR_INVALID_PACKET, 6);
      return false;
    }
    if (view.getNextHeader() != PROTO_UDP) {
      ErrorStorage::incrementCounter(ErrorStorage::ERR_IPV6_NOT_CARRIED, view.getNextHeader());
      return false;
    }
    // The UDP header within the payload; only then is the UDP length read.
    if (view.getPayloadLength() < UDP_HEADER_SIZE ||
        !udpLengthHolds(IPV6_HEADER_SIZE, view.getPacketSize(), view.getUDPLength())) {
      ErrorStorage::incrementCounter(ErrorStorage::ERR_INVALID_PACKET, 6);
      return false;
    }
    m_dataOffset = IPV6_UDP_HEADERS;
    m_dataLength = view.getUDPLength() - UDP_HEADER_SIZE;
    return true;
  }
  const Packet view(packet, length);
  const unsigned int header = length >= IPV4_HEADER_SIZE ? view.getHeaderLength() : 0;
  const unsigned int total = length >= IPV4_HEADER_SIZE ? view.getPacketSize() : 0;
  // The header of at least 20 bytes, and the UDP header behind it, within the total length,
  // and that within the bytes received; only then is the UDP length read.
  if (length < IPV4_HEADER_SIZE || (packet[0] >> 4) != 4 || header < IPV4_HEADER_SIZE ||
      total > length || total < header + UDP_HEADER_SIZE || view.getProtocol() != PROTO_UDP ||
      !udpLengthHolds(header, total, view.getUDPLength())) {
    refuse4(packet, length);
    return false;
  }
  m_dataOffset = header + UDP_HEADER_SIZE;
  m_dataLength = view.getUDPLength() - UDP_HEADER_SIZE;
  return true;
}

template <typename Find>
UDPCacheEntry* OutgoingDatagram::lookUp(Find find) const {
  if (m_ipv6) {
    Packet6 view(m_packet, m_length);
    return find(view);
  }
  Packet view(m_packet, m_length);
  return find(view);
}

UDPCacheEntry* OutgoingDatagram::findFlow() const {
  return lookUp([](auto& view) { return addOrRetrieveEntry(view); });
}

UDPCacheEntry* OutgoingDatagram::knownFlow() const {
  return lookUp([](auto& view) { return findEntry(view); });
}

bool OutgoingDatagram::belongsTo(const UDPCacheEntry& flow) const {
  if (m_ipv6) return flowHolds(flow, Packet6(m_packet, m_length));
  return flowHolds(flow, Packet(m_packet, m_length));
}
