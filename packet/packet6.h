// A non-owning view over one IPv6 packet in a caller's buffer: the fixed 40-byte header and
// the TCP or UDP header that directly follows it.
//
// Only packets whose next header is TCP (6) or UDP (17) are carried: extension headers and
// ICMPv6 are refused by validate() with their own result, so that the caller can count them
// apart from malformed packets. Getters return host-order numbers; addresses are 16 bytes in
// network order, read and written through memcpy (the buffer has no alignment guarantee).
// Like Packet, only validate() reads the view's length; every other operation trusts that
// the bytes it touches exist. Nothing allocates. One thread uses a view at a time.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/byte_order.h"
#include "common/ipv6_address.h"
#include "common/net_constants.h"

// What validate() found.
enum class Packet6Check : uint8_t {
  kValid,        // TCP or UDP, lengths and checksum correct
  kMalformed,    // not version 6, lengths outside the bytes, a bad TCP or UDP header
  kBadChecksum,  // the TCP or UDP checksum does not verify (0 included, for UDP)
  kNotCarried,   // a next header other than TCP or UDP (extension header, ICMPv6, ...)
};

class Packet6 {
 public:
  Packet6(unsigned char* data, unsigned int length) : m_data(data), m_length(length) {}

  unsigned char* getData() const { return m_data; }

  unsigned char getNextHeader() const { return m_data[6]; }
  // The payload length field: the bytes behind the fixed header.
  unsigned short getPayloadLength() const { return read16(4); }
  // The whole packet as its header states it: 40 + payload length.
  unsigned int getPacketSize() const { return IPV6_HEADER_SIZE + getPayloadLength(); }

  Ipv6Address getSrc() const { return readAddress(8); }
  void setSrc(const Ipv6Address& a) { std::memcpy(m_data + 8, a.bytes, IPV6_ADDRESS_SIZE); }
  Ipv6Address getDst() const { return readAddress(24); }
  void setDst(const Ipv6Address& a) { std::memcpy(m_data + 24, a.bytes, IPV6_ADDRESS_SIZE); }
  bool srcIs(const Ipv6Address& a) const {
    return std::memcmp(m_data + 8, a.bytes, IPV6_ADDRESS_SIZE) == 0;
  }
  bool dstIs(const Ipv6Address& a) const {
    return std::memcmp(m_data + 24, a.bytes, IPV6_ADDRESS_SIZE) == 0;
  }

  unsigned short getSrcPort() const { return read16(IPV6_HEADER_SIZE); }
  void setSrcPort(unsigned short port) { write16(IPV6_HEADER_SIZE, port); }
  unsigned short getDstPort() const { return read16(IPV6_HEADER_SIZE + 2); }
  void setDstPort(unsigned short port) { write16(IPV6_HEADER_SIZE + 2, port); }
  unsigned short getUDPLength() const { return read16(IPV6_HEADER_SIZE + 4); }
  unsigned int getTCPHeaderLength() const { return (m_data[IPV6_HEADER_SIZE + 12] >> 4) * 4u; }
  unsigned char getTCPFlags() const { return m_data[IPV6_HEADER_SIZE + 13]; }

  // The checksum (as kpx::checksum gives it) of the pseudo-header (both addresses, the
  // upper-layer length, the next header) and the segment of that length behind the fixed
  // header, summing the checksum field as it stands: 0 when the field is correct. The
  // caller makes sure the segment lies in the buffer. One pass, read in place.
  unsigned short transportChecksum(unsigned int segmentLength) const;

  // Rewrites the TCP or UDP checksum over the segment of payload length bytes; any other
  // next header is left alone. A UDP checksum that computes to 0 is stored as 0xFFFF (0
  // means none, which IPv6 does not allow).
  void fixTcpUdpChecksum();

  // Version 6, a payload length inside the view (bytes behind it are not part of the
  // packet), a next header of TCP or UDP, a transport header inside the payload and a
  // checksum that verifies. A UDP datagram is what its length field says (8 up to the
  // payload); its checksum is mandatory. Writes an ERROR line (tag "[NDK] Packet") for a
  // malformed packet and a bad checksum; nothing for a next header that is not carried.
  Packet6Check validate() const;

  // Writes a 40-byte IPv6 header (traffic class and flow label 0, hop limit 64, next header
  // UDP) and a UDP header in front of the data already in buffer at IPV6_UDP_HEADERS, for
  // a packet of totalLength bytes, with the mandatory UDP checksum (0 stored as 0xFFFF).
  // False, with nothing written, below IPV6_UDP_HEADERS bytes. One pass over the data.
  static bool buildUDPPacket(unsigned char* buffer, unsigned int totalLength,
                             const Ipv6Address& src, unsigned short srcPort, const Ipv6Address& dst,
                             unsigned short dstPort);

 private:
  unsigned short read16(unsigned int offset) const { return kpx::read16(m_data + offset); }
  void write16(unsigned int offset, unsigned short value) { kpx::write16(m_data + offset, value); }
  Ipv6Address readAddress(unsigned int offset) const { return ipv6AddressAt(m_data + offset); }

  unsigned char* m_data;
  uint32_t m_length;
};
