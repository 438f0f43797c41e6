// Test and benchmark support: IPv4 TCP, UDP and ICMP packets built from scratch, with
// checksums computed here by the plain RFC 1071 sum over big-endian 16-bit words, apart
// from the library's own checksum code, so that they can check its results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tuntest {

using Bytes = std::vector<uint8_t>;

// Both fields are in host order; put32 and put16 write them big-endian when a packet is built.
struct Endpoint {
  uint32_t ip;
  uint16_t port;
};

// Leaves the carries unfolded, so one block's result can be passed as sum for the next, provided
// the earlier block had an even length. A last odd byte counts as the high half of a word: 12 34
// 56 gives 0x1234 + 0x5600 = 0x6834.
inline uint32_t sum16(const uint8_t* data, size_t length, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < length; i += 2)
    sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (length & 1) sum += static_cast<uint32_t>(data[length - 1] << 8);
  return sum;
}

// Adds the carries back into the low 16 bits until none is left; one pass may not do, as 0x2FFFE
// becomes 0x10000 and only then 1.
inline uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

inline void put16(Bytes& p, size_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}

inline void put32(Bytes& p, size_t at, uint32_t v) {
  put16(p, at, static_cast<uint16_t>(v >> 16));
  put16(p, at + 2, static_cast<uint16_t>(v));
}

inline uint32_t get32(const Bytes& p, size_t at) {
  // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a
  // signed int.
  return static_cast<uint32_t>(p[at]) << 24 | static_cast<uint32_t>(p[at + 1]) << 16 |
         static_cast<uint32_t>(p[at + 2]) << 8 | p[at + 3];
}

inline uint16_t get16(const Bytes& p, size_t at) {
  return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

inline size_t ipHeaderLength(const Bytes& p) {
  return (p[0] & 0x0Fu) * 4u;
}

// The one's-complement sum of the pseudo-header and the transport segment of p.
inline uint32_t transportSum(const Bytes& p) {
  const size_t h = ipHeaderLength(p);
  // Taken from the header's total length, not p.size(): that field must be set already and be no
  // less than h, or the unsigned subtraction wraps.
  const size_t segment = get16(p, 2) - h;
  uint32_t sum = sum16(p.data() + 12, 8);
  sum += p[9];
  sum += static_cast<uint32_t>(segment);
  return sum16(p.data() + h, segment, sum);
}

inline bool ipChecksumOk(const Bytes& p) {
  // The sum takes in the stored checksum, which is the complement of all the rest, so a right
  // header folds to 0xFFFF.
  return fold(sum16(p.data(), ipHeaderLength(p))) == 0xFFFF;
}
inline bool transportChecksumOk(const Bytes& p) {
  return fold(transportSum(p)) == 0xFFFF;
}

// An IPv4 header (with options, a multiple of 4 bytes) for a packet of totalLength bytes.
inline Bytes ipHeader(uint8_t protocol, uint32_t src, uint32_t dst, size_t totalLength,
                      const Bytes& options = {}) {
  const size_t h = 20 + options.size();
  Bytes p(totalLength, 0);
  // The low nibble counts 4-byte words: 0x45 without options, 0x46 with 4 bytes of them.
  p[0] = static_cast<uint8_t>(0x40 | (h / 4));
  put16(p, 2, static_cast<uint16_t>(totalLength));
  put16(p, 4, 0x1C46);
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = protocol;
  put32(p, 12, src);
  put32(p, 16, dst);
  for (size_t i = 0; i < options.size(); ++i) p[20 + i] = options[i];
  return p;
}

inline void fixIpHeaderChecksum(Bytes& p) {
  // The old checksum must be out of the sum, or a second call on the same packet would give a
  // wrong one.
  put16(p, 10, 0);
  put16(p, 10, static_cast<uint16_t>(~fold(sum16(p.data(), ipHeaderLength(p)))));
}

inline void fillPayload(Bytes& p, size_t from, uint8_t seed) {
  // The pattern follows the offset in the packet, modulo 256: seed 0x42 at offset 28 gives 66 +
  // 196 = 262, stored as 6.
  for (size_t i = from; i < p.size(); ++i) p[i] = static_cast<uint8_t>(seed + 7 * i);
}

struct TcpSpec {
  Endpoint src;
  Endpoint dst;
  uint8_t flags = 0x02;  // SYN
  uint32_t seq = 0x5EED0001;
  uint32_t ack = 0;
  size_t payload = 0;
  Bytes tcpOptions;  // a multiple of 4 bytes
  Bytes ipOptions;   // a multiple of 4 bytes
};

inline Bytes tcpPacket(const TcpSpec& s) {
  const size_t h = 20 + s.ipOptions.size();
  const size_t th = 20 + s.tcpOptions.size();
  Bytes p = ipHeader(6, s.src.ip, s.dst.ip, h + th + s.payload, s.ipOptions);
  put16(p, h, s.src.port);
  put16(p, h + 2, s.dst.port);
  put32(p, h + 4, s.seq);
  put32(p, h + 8, s.ack);
  p[h + 12] = static_cast<uint8_t>((th / 4) << 4);
  p[h + 13] = s.flags;
  put16(p, h + 14, 64240);  // window
  for (size_t i = 0; i < s.tcpOptions.size(); ++i) p[h + 20 + i] = s.tcpOptions[i];
  fillPayload(p, h + th, static_cast<uint8_t>(s.seq));
  // Comes after every TCP field and the payload are in place, while the checksum field still holds
  // the zero that ipHeader left there.
  put16(p, h + 16, static_cast<uint16_t>(~fold(transportSum(p))));
  fixIpHeaderChecksum(p);
  return p;
}

inline Bytes tcpPacket(Endpoint src, Endpoint dst, uint8_t flags = 0x02, size_t payload = 0) {
  TcpSpec spec{src, dst, flags, 0x5EED0001, 0, payload, {}, {}};
  return tcpPacket(spec);
}

inline Bytes udpPacket(Endpoint src, Endpoint dst, size_t payload) {
  Bytes p = ipHeader(17, src.ip, dst.ip, 28 + payload);
  put16(p, 20, src.port);
  put16(p, 22, dst.port);
  put16(p, 24, static_cast<uint16_t>(8 + payload));
  fillPayload(p, 28, 0x42);
  const uint16_t sum = static_cast<uint16_t>(~fold(transportSum(p)));
  // Over IPv4 a UDP checksum of 0 means that none was computed, so a computed 0 goes as 0xFFFF,
  // its equal in one's complement.
  put16(p, 26, sum == 0 ? 0xFFFF : sum);
  fixIpHeaderChecksum(p);
  return p;
}

inline Bytes icmpEcho(uint32_t src, uint32_t dst) {
  Bytes p = ipHeader(1, src, dst, 28);
  p[20] = 8;  // echo request
  // ICMP has no pseudo-header, so only the 8 message bytes are summed: 0x0800 gives 0xF7FF.
  put16(p, 22, static_cast<uint16_t>(~fold(sum16(p.data() + 20, 8))));
  fixIpHeaderChecksum(p);
  return p;
}

}  // namespace tuntest
