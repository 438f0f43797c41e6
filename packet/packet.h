// A non-owning view over one IPv4 packet in a caller's buffer, with the port, length and
// checksum fields of the TCP or UDP header behind it.
//
// Getters return host-order numbers and setters take them; the buffer holds network order.
// The buffer has no alignment guarantee: each field moves through memcpy, never through a
// cast to a wider type. Only validate() and the transport checksum (which sums no byte past
// it) read the length; every other operation trusts the caller that the bytes it touches
// exist, so transport accessors are for packets that validate() accepted or that the caller
// built. Nothing allocates. One thread uses a view
// at a time.
#pragma once

#include <cstdint>

#include "common/byte_order.h"
#include "common/export.h"

class KPX_EXPORT Packet {
 public:
  Packet(unsigned char* data, unsigned int length) : m_data(data), m_length(length) {}

  unsigned char* getData() const { return m_data; }

  unsigned char getProtocol() const { return m_data[9]; }
  void setProtocol(unsigned char protocol) { m_data[9] = protocol; }
  unsigned int getSrcIP() const { return read32(12); }
  void setSrcIP(unsigned int address) { write32(12, address); }
  unsigned int getDstIP() const { return read32(16); }
  void setDstIP(unsigned int address) { write32(16, address); }
  // H, the IP header length in bytes: (byte 0 & 0x0f) * 4, 0 to 60.
  unsigned int getHeaderLength() const { return (m_data[0] & 0x0fu) * 4u; }
  unsigned short getPacketSize() const { return read16(2); }
  void setPacketSize(unsigned short size) { write16(2, size); }

  unsigned short getSrcPort() const { return read16(getHeaderLength()); }
  void setSrcPort(unsigned short port) { write16(getHeaderLength(), port); }
  unsigned short getDstPort() const { return read16(getHeaderLength() + 2); }
  void setDstPort(unsigned short port) { write16(getHeaderLength() + 2, port); }
  unsigned short getUDPLength() const { return read16(getHeaderLength() + 4); }
  void setUDPLength(unsigned short length) { write16(getHeaderLength() + 4, length); }
  // The TCP data offset in bytes, 0 to 60.
  unsigned int getTCPHeaderLength() const { return (m_data[getHeaderLength() + 12] >> 4) * 4u; }
  // The TCP flags byte at H+13 (FIN 0x01, SYN 0x02, RST 0x04, PSH 0x08, ACK 0x10, ...).
  unsigned char getTCPFlags() const { return m_data[getHeaderLength() + 13]; }

  // The IP payload (transport header and data) at byte H; length receives total length - H,
  // an unsigned difference that wraps when H exceeds the total length.
  unsigned char* getPayload(unsigned int& length) const;

  // RFC 1071 checksum of any byte range, reading words little-endian (first byte low):
  // the result is the byte-swapped reading of the standard checksum, and storing it
  // little-endian puts the standard checksum on the wire in network order. An empty range
  // gives 0xFFFF; a range that holds its correct checksum gives 0. One pass, wide words.
  unsigned short cksum(const unsigned char* data, unsigned int length) const;

  // Rewrites the IP header checksum over the first H bytes; one pass over them.
  void fixIpChecksum();
  // Checksum of pseudo-header and segment, summing the checksum field as it stands: 0 when
  // that field is correct. Returns 0 when the segment does not lie inside the view's length
  // (a total length below H, or above the bytes the view covers): any length that does is
  // summed. One pass over the segment, read in place.
  unsigned short calculateTcpUdpChecksum() const;
  // Rewrites the TCP (protocol 6) or UDP (17) checksum; any other protocol is left alone.
  // A UDP checksum that computes to 0 is stored as 0xFFFF (0 says "none computed"); a
  // segment outside the view gets 0.
  // One pass over the segment.
  void fixTcpUdpChecksum();

  // True for a well-formed IPv4 TCP or UDP packet whose checksums verify, whatever the
  // view's length. A UDP datagram is what its length field says (8 up to the IP payload;
  // bytes behind it are padding, neither summed nor part of it); a UDP checksum field of 0
  // means none was computed. Writes an ERROR line (tag "[NDK] Packet") for a version other
  // than 4, a wrong IP checksum and a bad TCP or UDP size or checksum.
  bool validate() const;

  // Writes a 20-byte IPv4 header (identification 0xBEEF, TTL 128, no fragmentation) with
  // its checksum. False, with nothing written, when totalLength is below 20.
  static bool buildIPv4Header(unsigned char* buffer, unsigned short totalLength,
                              unsigned short protocol, unsigned int srcIP, unsigned int dstIP);
  // Writes ports, UDP length and UDP checksum behind the IPv4 header already in buffer,
  // over the data already in place. False, with nothing written, below 28 bytes.
  static bool buildUDPHeader(unsigned char* buffer, unsigned short totalLength,
                             unsigned short srcPort, unsigned short dstPort);

 private:
  unsigned short read16(unsigned int offset) const { return kpx::read16(m_data + offset); }
  void write16(unsigned int offset, unsigned short value) { kpx::write16(m_data + offset, value); }
  unsigned int read32(unsigned int offset) const { return kpx::read32(m_data + offset); }
  void write32(unsigned int offset, unsigned int value) { kpx::write32(m_data + offset, value); }

  unsigned char* m_data;
  uint32_t m_length;
};
