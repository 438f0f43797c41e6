// IPv4 TCP, UDP and ICMP packets built from scratch for tests, fuzz targets and benchmarks,
// with checksums computed here by the plain RFC 1071 sum over big-endian 16-bit words, apart
// from the library's own checksum code, so that they can check its results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kpxtest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t ip(int a, int b, int c, int d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

struct Endpoint {
  uint32_t ip;
  uint16_t port;
};

// Big-endian fields; no alignment needed.
inline uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2);
}
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
inline uint16_t get16(const Bytes& p, size_t at) {
  return get16(p.data() + at);
}
inline uint32_t get32(const Bytes& p, size_t at) {
  return get32(p.data() + at);
}
inline void put16(Bytes& p, size_t at, uint16_t v) {
  put16(p.data() + at, v);
}
inline void put32(Bytes& p, size_t at, uint32_t v) {
  put32(p.data() + at, v);
}

// The one's-complement sum of big-endian words, added to sum, not folded; an odd last byte
// is the high half of a word.
uint32_t sum16(const uint8_t* data, size_t length, uint32_t sum = 0);
uint16_t fold(uint32_t sum);
// RFC 1071: the complement of the folded sum; 0 over a range that holds its own checksum.
uint16_t internetChecksum(const uint8_t* data, size_t length, uint32_t sum = 0);

inline size_t ipHeaderLength(const Bytes& p) {
  return (p[0] & 0x0Fu) * 4u;
}
// The sum of the pseudo-header and the transport segment of p, as its total length says.
uint32_t transportSum(const Bytes& p);
bool ipChecksumOk(const Bytes& p);
bool transportChecksumOk(const Bytes& p);

// An IPv4 header (with options, a multiple of 4 bytes) for a packet of totalLength bytes,
// zeros behind it, the header checksum not yet set.
Bytes ipHeader(uint8_t protocol, uint32_t src, uint32_t dst, size_t totalLength,
               const Bytes& options = {});
void fixIpHeaderChecksum(Bytes& p);

// length bytes of a pattern that differs with seed: seed + 7 * i.
Bytes payloadOf(size_t length, uint8_t seed = 1);

struct TcpSpec {
  Endpoint src;
  Endpoint dst;
  uint8_t flags = 0x02;  // SYN
  uint32_t seq = 0x5EED0001;
  uint32_t ack = 0;
  size_t payload = 0;  // bytes of payloadOf(payload, seq)
  Bytes tcpOptions;    // a multiple of 4 bytes
  Bytes ipOptions;     // a multiple of 4 bytes
};
Bytes tcpPacket(const TcpSpec& s);
Bytes tcpPacket(Endpoint src, Endpoint dst, uint8_t flags = 0x02, size_t payload = 0);

// A UDP datagram in an IPv4 packet, both checksums right (a zero UDP sum sent as 0xFFFF).
Bytes udpPacket(Endpoint src, Endpoint dst, const Bytes& payload);
inline Bytes udpPacket(uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort,
                       const Bytes& payload) {
  return udpPacket({src, srcPort}, {dst, dstPort}, payload);
}

// An ICMP echo request with identifier id, sequence and data bytes of payloadOf(data, seed
// from sequence), both checksums right.
Bytes icmpEcho(uint32_t src, uint32_t dst, uint16_t id = 0, uint16_t sequence = 0, size_t data = 0);

// An ICMP or ICMPv6 echo message as a socket gives it, no IP header: type, code 0, checksum
// 0, identifier id, sequence, then data bytes that hold their own offset (8, 9, ...).
Bytes echoMessage(uint8_t type, uint16_t id, uint16_t sequence, size_t data);

// A UDP packet read back from the TUN side, decoded by hand.
struct TunPacket {
  uint32_t src = 0, dst = 0;
  uint16_t srcPort = 0, dstPort = 0, totalLength = 0, udpLength = 0;
  bool ipChecksumOk = false, udpChecksumOk = false;
  uint8_t protocol = 0;
  Bytes payload;
  size_t size = 0;  // bytes of the packet
};
TunPacket decode(const Bytes& packet);

}  // namespace kpxtest
