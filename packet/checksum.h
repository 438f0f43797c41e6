// The Internet checksum (RFC 1071) of bytes, with words read little-endian.
//
// The result is the low 16 bits of the complement of the one's-complement sum of the bytes
// read as little-endian 16-bit words (first byte low, an odd last byte as a low byte with a
// zero high byte). Any alignment; no allocation; any thread.
#pragma once

namespace kpx {

// A run of bytes; several of them are summed as if they lay one after the other.
struct ChecksumRange {
  const unsigned char* data;
  unsigned int length;
};

// One pass over the range in machine-word loads; the result is what Packet::cksum
// documents and equals checksumReference() for every input.
unsigned short checksum(const unsigned char* data, unsigned int length);

// The checksum of the ranges in order, as if they were one range, without copying them.
// Every range but the last must have an even length, so that each byte keeps its lane.
unsigned short checksum(const ChecksumRange* ranges, unsigned int count);

// The checksum field at field (2 bytes, network order) updated in place after some of the
// bytes it covers changed (RFC 1624): before and after hold those bytes as they were and as
// they are, length bytes each (even), every 2-byte word of them at an even offset from the
// start of the covered bytes. When the field was correct (0xFFFF standing for 0 included),
// the result is the one that clearing the field and a full pass over the new bytes store,
// unless those bytes are all zero (a pseudo-header never is): both sums are congruent modulo
// 0xFFFF and lie in 1..0xFFFF, a zero sum being kept as 0xFFFF as such a pass keeps it.
// Constant time.
void updateChecksum(unsigned char* field, const unsigned char* before, const unsigned char* after,
                    unsigned int length);

// The plain 16-bit loop, kept as the reference that the fast one is checked against.
unsigned short checksumReference(const unsigned char* data, unsigned int length);

// The fast loop with a given load width, so that tests on one machine can check the
// variant that another machine runs: checksum() uses the native word (32 bits on 32-bit
// ARM, 64 bits on x86-64).
unsigned short checksumWords32(const ChecksumRange* ranges, unsigned int count);
unsigned short checksumWords64(const ChecksumRange* ranges, unsigned int count);

}  // namespace kpx
