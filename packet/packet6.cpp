#include "packet/packet6.h"

#include "common/net_constants.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "packet/checksum.h"
#include "packet/ip_header.h"

namespace {

constexpr const char* TAG = "[NDK] Packet";

// The pseudo-header's upper-layer length and next header; the addresses are summed where
// they lie in the packet, directly in front of it in the sum.
void writePseudoTail(unsigned char* tail, unsigned int segmentLength, unsigned char next) {
  kpx::write32(tail, segmentLength);
  kpx::write32(tail + 4, next);
}

Packet6Check malformed(const char* what) {
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TAG, "Malformed IPv6 packet: %s!", what);
  return Packet6Check::kMalformed;
}

}  // namespace

unsigned short Packet6::transportChecksum(unsigned int segmentLength) const {
  unsigned char tail[8];
  writePseudoTail(tail, segmentLength, getNextHeader());
  const kpx::ChecksumRange ranges[] = {{m_data + 8, 2 * IPV6_ADDRESS_SIZE},
                                       {tail, sizeof tail},
                                       {m_data + IPV6_HEADER_SIZE, segmentLength}};
  return kpx::checksum(ranges, 3);
}

void Packet6::fixTcpUdpChecksum() {
  unsigned int field;
  if (getNextHeader() == PROTO_TCP) {
    field = IPV6_HEADER_SIZE + 16;
  } else if (getNextHeader() == PROTO_UDP) {
    field = IPV6_HEADER_SIZE + 6;
  } else {
    return;
  }
  m_data[field] = 0;
  m_data[field + 1] = 0;
  unsigned short sum = transportChecksum(getPayloadLength());
  if (sum == 0 && getNextHeader() == PROTO_UDP) sum = 0xFFFF;
  kpx::storeChecksum(m_data + field, sum);
}

Packet6Check Packet6::validate() const {
  switch (checkIpv6Header(m_data, m_length)) {
    case Ipv6HeaderCheck::kSound:
      break;
    case Ipv6HeaderCheck::kShort:
      return malformed("shorter than its header");
    case Ipv6HeaderCheck::kNotIpv6:
      return malformed("not version 6");
    case Ipv6HeaderCheck::kTruncated:
      return malformed("payload length beyond the bytes");
  }
  const unsigned int payload = getPayloadLength();
  const unsigned char next = getNextHeader();
  if (next == PROTO_TCP) {
    if (payload < 20 || getTCPHeaderLength() < 20 || getTCPHeaderLength() > payload)
      return malformed("TCP header outside the payload");
    if (transportChecksum(payload) != 0) {
      KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TAG, "Wrong TCP checksum in an IPv6 packet!");
      return Packet6Check::kBadChecksum;
    }
    return Packet6Check::kValid;
  }
  if (next == PROTO_UDP) {
    if (payload < 8) return malformed("UDP header outside the payload");
    const unsigned int udpLength = getUDPLength();
    if (udpLength < 8 || udpLength > payload) return malformed("UDP length outside the payload");
    const unsigned char* udp = m_data + IPV6_HEADER_SIZE;
    if ((udp[6] == 0 && udp[7] == 0) || transportChecksum(udpLength) != 0) {
      KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TAG, "Wrong UDP checksum in an IPv6 packet!");
      return Packet6Check::kBadChecksum;
    }
    return Packet6Check::kValid;
  }
  return Packet6Check::kNotCarried;
}

bool Packet6::buildUDPPacket(unsigned char* buffer, unsigned int totalLength,
                             const Ipv6Address& src, unsigned short srcPort, const Ipv6Address& dst,
                             unsigned short dstPort) {
  if (totalLength < IPV6_UDP_HEADERS || totalLength > IPV6_MAX_PACKET) return false;
  const unsigned int payload = totalLength - IPV6_HEADER_SIZE;
  writeIpv6Header(buffer, static_cast<uint16_t>(payload), PROTO_UDP, IPV6_HOP_LIMIT, src, dst);
  Packet6 view(buffer, totalLength);
  view.setSrcPort(srcPort);
  view.setDstPort(dstPort);
  // A payload of 65,535 bytes holds a UDP length of the same: it fits the field.
  view.write16(IPV6_HEADER_SIZE + 4, static_cast<unsigned short>(payload));
  view.fixTcpUdpChecksum();
  return true;
}
