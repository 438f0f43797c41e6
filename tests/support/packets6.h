// IPv6 UDP packets built from scratch for tests and fuzz targets, and the ones read back from
// the TUN side decoded by hand, with the pseudo-header of RFC 8200 (section 8.1) summed here
// by the plain RFC 1071 sum of packets.h, apart from the library's checksum code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "packet/packet6.h"
#include "tests/support/packets.h"

namespace kpxtest {

// The sum of the pseudo-header and the segment of segmentLength bytes behind the fixed
// header, with next header p[6]; not folded.
uint32_t transportSum6(const Bytes& p, size_t segmentLength);

// An IPv6 fixed header and room for payload bytes behind it (zeros): version 6, traffic
// class and flow label 0, hop limit 64.
Bytes ipv6Header(uint8_t nextHeader, const Ipv6Address& src, const Ipv6Address& dst,
                 size_t payload);

// A UDP datagram in an IPv6 packet (hop limit 64, no extension header), its checksum right
// (one that computes to 0 sent as 0xFFFF).
Bytes udp6Packet(const Ipv6Address& src, uint16_t srcPort, const Ipv6Address& dst, uint16_t dstPort,
                 const Bytes& payload);

// A TCP segment in an IPv6 packet (no extension header), its checksum right: a 20-byte TCP
// header with seq, ack, flags and window 64240, then payload bytes of payloadOf(payload, seed
// from seq), as tcpPacket (packets.h) builds them for IPv4. The traffic class, flow label
// and hop limit are not the defaults of ipv6Header, so that a test sees them kept.
struct Tcp6Spec {
  Ipv6Address src;
  uint16_t srcPort;
  Ipv6Address dst;
  uint16_t dstPort;
  uint8_t flags = 0x02;  // SYN
  uint32_t seq = 0x5EED0001;
  uint32_t ack = 0;
  size_t payload = 0;
};
Bytes tcp6Packet(const Tcp6Spec& s);

// An ICMPv6 echo request (type 128) with identifier id, sequence and data bytes of
// payloadOf(data, seed from sequence), its checksum right.
Bytes icmp6Echo(const Ipv6Address& src, const Ipv6Address& dst, uint16_t id, uint16_t sequence,
                size_t data = 0);

// An IPv6 UDP packet read back from the TUN side.
struct Tun6Packet {
  Ipv6Address src{}, dst{};
  uint16_t srcPort = 0, dstPort = 0, payloadLength = 0, udpLength = 0, checksum = 0;
  uint8_t version = 0, nextHeader = 0, hopLimit = 0;
  bool checksumOk = false;  // the UDP checksum verifies and is not 0
  Bytes payload;            // the data, as far as the UDP length says
  size_t size = 0;          // bytes of the packet
};
Tun6Packet decode6(const Bytes& packet);

}  // namespace kpxtest
