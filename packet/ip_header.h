// The IP header of either family, checked once for every reader of a packet from the TUN
// device (Packet::validate, Packet6::validate, the fragment checks, the echo parse) and the
// IPv6 header written once for every packet built here. Plain functions of their arguments;
// no allocation; any thread.
#pragma once

#include <cstdint>

#include "common/byte_order.h"
#include "common/ipv6_address.h"
#include "common/net_constants.h"
#include "packet/checksum.h"

// What checkIpv4Header found, the tests in this order: the first that fails decides.
enum class Ipv4HeaderCheck : uint8_t {
  kSound,        // version 4, IHL 5 to 15, header and total length within n, checksum right
  kShort,        // n below 20 bytes
  kNotIpv4,      // a version other than 4
  kTruncated,    // the total length, or the header (IHL * 4), past the n bytes
  kBadChecksum,  // the header checksum does not verify (IHL 0: the sum of no bytes, 0xFFFF)
  kBadLength,    // a total length below the header length (the segment length would wrap)
  kShortHeader,  // IHL 1 to 4, all else right: Packet::validate does not examine it
};

// H, the IPv4 header length in bytes: the IHL (the low 4 bits of byte 0) times 4, 0 to 60.
inline unsigned int ipv4HeaderLength(const unsigned char* packet) {
  return (packet[0] & 0x0Fu) * 4u;
}

// The IPv4 header of the n bytes at packet. One pass over the header; inline, as it is on
// the path of every packet.
inline Ipv4HeaderCheck checkIpv4Header(const unsigned char* packet, unsigned int n) {
  if (n < IPV4_HEADER_SIZE) return Ipv4HeaderCheck::kShort;
  if ((packet[0] >> 4) != 4) return Ipv4HeaderCheck::kNotIpv4;
  const unsigned int total = kpx::read16(packet + 2);
  const unsigned int h = ipv4HeaderLength(packet);
  if (total > n || h > n) return Ipv4HeaderCheck::kTruncated;
  if (kpx::checksum(packet, h) != 0) return Ipv4HeaderCheck::kBadChecksum;
  if (total < h) return Ipv4HeaderCheck::kBadLength;
  if (h < IPV4_HEADER_SIZE) return Ipv4HeaderCheck::kShortHeader;
  return Ipv4HeaderCheck::kSound;
}

// What checkIpv6Header found, in this order.
enum class Ipv6HeaderCheck : uint8_t {
  kSound,      // version 6, the payload length within the n bytes
  kShort,      // n below the fixed header's 40 bytes
  kNotIpv6,    // a version other than 6
  kTruncated,  // the payload length past the bytes behind the fixed header
};

// The fixed IPv6 header of the n bytes at packet; extension headers are the caller's.
inline Ipv6HeaderCheck checkIpv6Header(const unsigned char* packet, unsigned int n) {
  if (n < IPV6_HEADER_SIZE) return Ipv6HeaderCheck::kShort;
  if ((packet[0] >> 4) != 6) return Ipv6HeaderCheck::kNotIpv6;
  if (kpx::read16(packet + 4) > n - IPV6_HEADER_SIZE) return Ipv6HeaderCheck::kTruncated;
  return Ipv6HeaderCheck::kSound;
}

// Writes a fixed IPv6 header at out: traffic class and flow label 0, the payload length, the
// next header, the hop limit, the addresses. 40 bytes; nothing behind them is touched.
void writeIpv6Header(unsigned char* out, uint16_t payloadLength, uint8_t nextHeader,
                     uint8_t hopLimit, const Ipv6Address& src, const Ipv6Address& dst);
