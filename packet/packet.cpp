#include "packet/packet.h"

#include <cstring>

#include "common/net_constants.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "packet/checksum.h"
#include "packet/ip_header.h"

namespace {

constexpr const char* TAG = "[NDK] Packet";
constexpr unsigned int PSEUDO_HEADER_SIZE = 12;

// (total length - H) mod 65536, the segment length of the pseudo-header.
unsigned int segmentLength(const Packet& p) {
  return (p.getPacketSize() - p.getHeaderLength()) & 0xFFFFu;
}

// Addresses, zero, protocol and segment length. The last four bytes go in one store, so that
// the checksum's load of them is served from it.
void writePseudoHeader(unsigned char* pseudo, const unsigned char* packet, unsigned int segment) {
  std::memcpy(pseudo, packet + 12, 8);
  const unsigned char tail[4] = {0, packet[9], static_cast<unsigned char>(segment >> 8),
                                 static_cast<unsigned char>(segment)};
  std::memcpy(pseudo + 8, tail, sizeof tail);
}

// The segment is summed in place, whatever its length, as long as it lies inside the view:
// a segment that reaches past the bytes of the view (a total length below the header
// length, or above what the caller holds) cannot be summed and gives 0.
bool segmentInView(unsigned int h, unsigned int segment, unsigned int length) {
  return h <= length && segment <= length - h;
}

// The checksum as it is sent: a UDP one that computes to 0 goes out as 0xFFFF, its equal in
// ones' complement, since a field of 0 says that the sender computed none (RFC 768).
unsigned short onTheWire(unsigned short sum, unsigned char protocol) {
  return sum == 0 && protocol == PROTO_UDP ? 0xFFFF : sum;
}

// As a receiving host takes a UDP datagram: its length field must lie between 8 and the IP
// payload, and the checksum, unless the field is 0 (none sent), covers that many bytes.
bool udpDatagramValid(const Packet& p, unsigned int h, unsigned int total) {
  const unsigned int udpLength = p.getUDPLength();
  if (udpLength < 8 || udpLength > total - h) return false;
  const unsigned char* udp = p.getData() + h;
  if (udp[6] == 0 && udp[7] == 0) return true;
  unsigned char pseudo[PSEUDO_HEADER_SIZE];
  writePseudoHeader(pseudo, p.getData(), udpLength);
  const kpx::ChecksumRange ranges[] = {{pseudo, PSEUDO_HEADER_SIZE}, {udp, udpLength}};
  return kpx::checksum(ranges, 2) == 0;
}

// The log line of a refused header, where it has one.
void headerRefused(const unsigned char* packet, Ipv4HeaderCheck header) {
  if (header == Ipv4HeaderCheck::kNotIpv4) {
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TAG, "Not an IPv4 packet: version %u!",
                    static_cast<unsigned int>(packet[0] >> 4));
  } else if (header == Ipv4HeaderCheck::kBadChecksum) {
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TAG, "Wrong IP checksum %08x!",
                    kpx::checksum(packet, ipv4HeaderLength(packet)));
  }
}

}  // namespace

unsigned char* Packet::getPayload(unsigned int& length) const {
  length = static_cast<unsigned int>(getPacketSize()) - getHeaderLength();
  return m_data + getHeaderLength();
}

unsigned short Packet::cksum(const unsigned char* data, unsigned int length) const {
  return kpx::checksum(data, length);
}

// The sums below skip a checksum field where they can, rather than clear it and read it
// back: a load right behind a store to the same bytes stalls. Each gives the value that
// clearing the field and summing would give.
void Packet::fixIpChecksum() {
  const unsigned int h = getHeaderLength();
  if (h < 12) {
    kpx::storeChecksum(m_data + 10, kpx::checksum(m_data, h));
    return;
  }
  const kpx::ChecksumRange ranges[] = {{m_data, 10}, {m_data + 12, h - 12}};
  kpx::storeChecksum(m_data + 10, kpx::checksum(ranges, 2));
}

unsigned short Packet::calculateTcpUdpChecksum() const {
  const unsigned int h = getHeaderLength();
  const unsigned int segment = segmentLength(*this);
  if (!segmentInView(h, segment, m_length)) return 0;
  unsigned char pseudo[PSEUDO_HEADER_SIZE];
  writePseudoHeader(pseudo, m_data, segment);
  const kpx::ChecksumRange ranges[] = {{pseudo, PSEUDO_HEADER_SIZE}, {m_data + h, segment}};
  return kpx::checksum(ranges, 2);
}

void Packet::fixTcpUdpChecksum() {
  const unsigned int h = getHeaderLength();
  unsigned int offset;
  if (getProtocol() == PROTO_TCP) {
    offset = h + 16;
  } else if (getProtocol() == PROTO_UDP) {
    offset = h + 6;
  } else {
    return;
  }
  const unsigned int segment = segmentLength(*this);
  // The field can be skipped when it lies inside the segment and apart from the bytes that
  // the pseudo-header copies. Otherwise (a header below 20 bytes, a segment that ends
  // before the field, one outside the view) it is cleared and summed in place.
  if (h >= 20 && offset + 2 <= h + segment && segmentInView(h, segment, m_length)) {
    unsigned char pseudo[PSEUDO_HEADER_SIZE];
    writePseudoHeader(pseudo, m_data, segment);
    const kpx::ChecksumRange ranges[] = {{pseudo, PSEUDO_HEADER_SIZE},
                                         {m_data + h, offset - h},
                                         {m_data + offset + 2, h + segment - offset - 2}};
    kpx::storeChecksum(m_data + offset, onTheWire(kpx::checksum(ranges, 3), getProtocol()));
    return;
  }
  m_data[offset] = 0;
  m_data[offset + 1] = 0;
  if (!segmentInView(h, segment, m_length)) return;
  kpx::storeChecksum(m_data + offset, onTheWire(calculateTcpUdpChecksum(), getProtocol()));
}

bool Packet::validate() const {
  // Only IPv4 is handled: an IPv6 packet (or any other version) whose first bytes happen to
  // pass the IPv4 checks must not be rewritten as one. An IHL below 5 is not examined.
  const Ipv4HeaderCheck header = checkIpv4Header(m_data, m_length);
  if (header != Ipv4HeaderCheck::kSound && header != Ipv4HeaderCheck::kShortHeader) {
    headerRefused(m_data, header);
    return false;
  }
  const unsigned int h = getHeaderLength();
  const unsigned char protocol = getProtocol();
  if (protocol != PROTO_TCP && protocol != PROTO_UDP) return false;
  // The transport header must lie inside the total length too, not merely inside the
  // bytes read: a segment shorter than its header would come out of a rewrite with its
  // checksum field outside the summed range.
  const unsigned int total = getPacketSize();
  if (protocol == PROTO_TCP) {
    if (m_length < h + 20 || m_length < h + getTCPHeaderLength() || total < h + 20 ||
        total < h + getTCPHeaderLength() || calculateTcpUdpChecksum() != 0) {
      KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TAG, "Wrong TCP size or checksum!");
      return false;
    }
    return true;
  }
  if (m_length < h + 8 || total < h + 8 || !udpDatagramValid(*this, h, total)) {
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TAG, "Wrong UDP size or checksum!");
    return false;
  }
  return true;
}

bool Packet::buildIPv4Header(unsigned char* buffer, unsigned short totalLength,
                             unsigned short protocol, unsigned int srcIP, unsigned int dstIP) {
  if (totalLength < 20) return false;
  buffer[0] = 0x45;
  buffer[1] = 0x00;
  buffer[4] = 0xBE;
  buffer[5] = 0xEF;
  buffer[6] = 0x00;
  buffer[7] = 0x00;
  buffer[8] = 128;
  Packet view(buffer, totalLength);
  view.setPacketSize(totalLength);
  view.setProtocol(static_cast<unsigned char>(protocol));
  view.setSrcIP(srcIP);
  view.setDstIP(dstIP);
  view.fixIpChecksum();
  return true;
}

bool Packet::buildUDPHeader(unsigned char* buffer, unsigned short totalLength,
                            unsigned short srcPort, unsigned short dstPort) {
  if (totalLength < 28) return false;
  Packet view(buffer, totalLength);
  view.setSrcPort(srcPort);
  view.setDstPort(dstPort);
  view.setUDPLength(static_cast<unsigned short>(totalLength - view.getHeaderLength()));
  view.fixTcpUdpChecksum();
  return true;
}
