// The checksum repairs and the validation of Packet written step by step in their plainest
// form, over a copy in a buffer of its own and the 16-bit reference loop, for tests and fuzz
// targets to check the fast ones against. Not part of the library.
#pragma once

#include <cstring>
#include <vector>

#include "common/net_constants.h"
#include "packet/checksum.h"

namespace kpxtest {

inline unsigned int referenceHeaderLength(const unsigned char* p) {
  return (p[0] & 0x0fu) * 4u;
}

// length: the bytes that the packet's buffer holds; a segment reaching past them gives 0.
inline unsigned short referenceTcpUdpChecksum(const unsigned char* p, unsigned int length) {
  const unsigned int h = referenceHeaderLength(p);
  const unsigned int total = (p[2] << 8) | p[3];
  const unsigned int segment = (total - h) & 0xFFFFu;
  if (h > length || segment > length - h) return 0;
  static thread_local unsigned char buffer[12 + 65536];
  std::memset(buffer, 0, segment + 12);
  std::memcpy(buffer, p + 12, 8);
  buffer[9] = p[9];
  buffer[10] = static_cast<unsigned char>(segment >> 8);
  buffer[11] = static_cast<unsigned char>(segment);
  std::memcpy(buffer + 12, p + h, segment);
  return kpx::checksumReference(buffer, segment + 12);
}

// The UDP checksum over a datagram of udpLength bytes (its own length field), padding left out.
inline unsigned short referenceUdpChecksum(const unsigned char* p, unsigned int udpLength) {
  const unsigned int h = referenceHeaderLength(p);
  std::vector<unsigned char> buffer(udpLength + 12, 0);
  std::memcpy(buffer.data(), p + 12, 8);
  buffer[9] = p[9];
  buffer[10] = static_cast<unsigned char>(udpLength >> 8);
  buffer[11] = static_cast<unsigned char>(udpLength);
  std::memcpy(buffer.data() + 12, p + h, udpLength);
  return kpx::checksumReference(buffer.data(), udpLength + 12);
}

inline void referenceFixIpChecksum(unsigned char* p) {
  p[10] = 0;
  p[11] = 0;
  const unsigned short sum = kpx::checksumReference(p, referenceHeaderLength(p));
  p[10] = static_cast<unsigned char>(sum);
  p[11] = static_cast<unsigned char>(sum >> 8);
}

inline void referenceFixTcpUdpChecksum(unsigned char* p, unsigned int length) {
  const unsigned int h = referenceHeaderLength(p);
  unsigned int offset;
  if (p[9] == 6) {
    offset = h + 16;
  } else if (p[9] == 17) {
    offset = h + 6;
  } else {
    return;
  }
  p[offset] = 0;
  p[offset + 1] = 0;
  const unsigned int total = (p[2] << 8) | p[3];
  const unsigned int segment = (total - h) & 0xFFFFu;
  if (h > length || segment > length - h) return;  // cannot be summed: the field stays 0
  unsigned short sum = referenceTcpUdpChecksum(p, length);
  if (sum == 0 && p[9] == 17) sum = 0xFFFF;  // a UDP 0 says "none computed"
  p[offset] = static_cast<unsigned char>(sum);
  p[offset + 1] = static_cast<unsigned char>(sum >> 8);
}

// validate() without its log lines.
inline bool referenceValidate(const unsigned char* p, unsigned int length) {
  if (length < 20) return false;
  if ((p[0] >> 4) != 4) return false;
  const unsigned int total = (p[2] << 8) | p[3];
  if (length < total) return false;
  const unsigned int h = referenceHeaderLength(p);
  if (h > length) return false;
  if (kpx::checksumReference(p, h) != 0) return false;
  if (p[9] != 6 && p[9] != 17) return false;
  if (total < h) return false;
  if (p[9] == 6) {
    const unsigned int tcpHeader = (p[h + 12] >> 4) * 4u;
    if (length < h + 20 || length < h + tcpHeader) return false;
    if (total < h + 20 || total < h + tcpHeader) return false;
    return referenceTcpUdpChecksum(p, length) == 0;
  }
  if (length < h + 8 || total < h + 8) return false;
  // UDP: the datagram is what its length field says, padding behind it; a checksum
  // field of 0 means that the sender computed none.
  const unsigned int udpLength = (p[h + 4] << 8) | p[h + 5];
  if (udpLength < 8 || udpLength > total - h) return false;
  if (p[h + 6] == 0 && p[h + 7] == 0) return true;
  return referenceUdpChecksum(p, udpLength) == 0;
}

// parseEchoRequest's rule, written apart: a sound IPv4 header (20 to 60 bytes, its checksum
// right, the total length within length, no fragment) holding an ICMP echo request (type 8,
// code 0) of 8 bytes or more whose checksum verifies.
inline bool referenceEchoRequest(const unsigned char* p, unsigned int length) {
  if (length < 20 || (p[0] >> 4) != 4 || p[9] != 1) return false;
  const unsigned int h = referenceHeaderLength(p);
  const unsigned int total = (p[2] << 8) | p[3];
  if (h < 20 || total > length || total < h + 8) return false;
  if ((p[6] & 0x3F) != 0 || p[7] != 0) return false;
  if (kpx::checksumReference(p, h) != 0) return false;
  if (p[h] != 8 || p[h + 1] != 0) return false;
  return kpx::checksumReference(p + h, total - h) == 0;
}

}  // namespace kpxtest
