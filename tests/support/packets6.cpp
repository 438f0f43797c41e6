/*
 * Builds IPv6 packets with UDP, TCP or ICMPv6 directly behind the 40-byte fixed header, and
 * decodes UDP ones by hand. The builders take a zeroed packet from ipv6Header, write the segment
 * from offset 40 and store the checksum last, because transportSum6 reads the addresses, the next
 * header and the whole segment. decode6 runs the same sum over a received packet, where the stored
 * checksum brings it to 0xFFFF.
 */
#include "tests/support/packets6.h"

#include <algorithm>
#include <cstring>

namespace kpxtest {

uint32_t transportSum6(const Bytes& p, size_t segmentLength) {
  uint8_t tail[8] = {0, 0, 0, 0, 0, 0, 0, p[6]};
  // The length takes four bytes here, unlike IPv4's two: a 20-byte TCP segment gives 00 00 00 14
  // 00 00 00 06.
  put32(tail, static_cast<uint32_t>(segmentLength));
  uint32_t sum = sum16(p.data() + 8, 32);
  sum = sum16(tail, sizeof tail, sum);
  return sum16(p.data() + 40, segmentLength, sum);
}

Bytes ipv6Header(uint8_t nextHeader, const Ipv6Address& src, const Ipv6Address& dst,
                 size_t payload) {
  Bytes p(40 + payload, 0);
  p[0] = 0x60;
  put16(p, 4, static_cast<uint16_t>(payload));
  p[6] = nextHeader;
  p[7] = 64;
  std::memcpy(&p[8], src.bytes, 16);
  std::memcpy(&p[24], dst.bytes, 16);
  return p;
}

Bytes udp6Packet(const Ipv6Address& src, uint16_t srcPort, const Ipv6Address& dst, uint16_t dstPort,
                 const Bytes& payload) {
  Bytes p = ipv6Header(17, src, dst, 8 + payload.size());
  put16(p, 40, srcPort);
  put16(p, 42, dstPort);
  put16(p, 44, static_cast<uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), p.begin() + 48);
  const uint16_t sum = static_cast<uint16_t>(~fold(transportSum6(p, 8 + payload.size())));
  put16(p, 46, sum == 0 ? 0xFFFF : sum);
  return p;
}

Bytes tcp6Packet(const Tcp6Spec& s) {
  Bytes p = ipv6Header(6, s.src, s.dst, 20 + s.payload);
  // Replacing these bytes and the hop limit cannot upset the checksum, as the pseudo-header holds
  // none of them.
  p[0] = 0x61;  // traffic class 0x12, flow label 0xabcde
  p[1] = 0x2a;
  p[2] = 0xbc;
  p[3] = 0xde;
  p[7] = 57;
  put16(p, 40, s.srcPort);
  put16(p, 42, s.dstPort);
  put32(p, 44, s.seq);
  put32(p, 48, s.ack);
  p[52] = 0x50;  // 20 bytes of header
  p[53] = s.flags;
  put16(p, 54, 64240);
  const Bytes payload = payloadOf(s.payload, static_cast<uint8_t>(s.seq));
  std::copy(payload.begin(), payload.end(), p.begin() + 60);
  put16(p, 56, static_cast<uint16_t>(~fold(transportSum6(p, 20 + s.payload))));
  return p;
}

Bytes icmp6Echo(const Ipv6Address& src, const Ipv6Address& dst, uint16_t id, uint16_t sequence,
                size_t data) {
  Bytes p = ipv6Header(58, src, dst, 8 + data);
  p[40] = 128;
  put16(p, 44, id);
  put16(p, 46, sequence);
  const Bytes payload = payloadOf(data, static_cast<uint8_t>(sequence));
  std::copy(payload.begin(), payload.end(), p.begin() + 48);
  // Unlike ICMP over IPv4, ICMPv6 sums the pseudo-header too, so the addresses must already be in
  // place.
  put16(p, 42, static_cast<uint16_t>(~fold(transportSum6(p, 8 + data))));
  return p;
}

Tun6Packet decode6(const Bytes& p) {
  Tun6Packet t;
  t.size = p.size();
  if (p.size() < 48) return t;
  t.version = p[0] >> 4;
  t.payloadLength = get16(p, 4);
  t.nextHeader = p[6];
  t.hopLimit = p[7];
  std::memcpy(t.src.bytes, &p[8], 16);
  std::memcpy(t.dst.bytes, &p[24], 16);
  t.srcPort = get16(p, 40);
  t.dstPort = get16(p, 42);
  t.udpLength = get16(p, 44);
  t.checksum = get16(p, 46);
  // With a length that does not fit, checksumOk stays false and payload empty, while udpLength
  // keeps the value read.
  if (t.udpLength >= 8 && 40u + t.udpLength <= p.size()) {
    t.checksumOk = t.checksum != 0 && fold(transportSum6(p, t.udpLength)) == 0xFFFF;
    t.payload.assign(p.begin() + 48, p.begin() + 40 + t.udpLength);
  }
  return t;
}

}  // namespace kpxtest
