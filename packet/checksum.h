// The Internet checksum (RFC 1071) of bytes, with words read little-endian.
//
// The result is the low 16 bits of the complement of the one's-complement sum of the bytes
// read as little-endian 16-bit words (first byte low, an odd last byte as a low byte with a
// zero high byte). Any alignment; no allocation; any thread.
#pragma once

#include "common/byte_order.h"

namespace kpx {

// A run of bytes; several of them are summed as if they lay one after the other.
struct ChecksumRange {
  const unsigned char* data;
  unsigned int length;
};

// One pass over the range in vector loads (below) or machine-word loads; the result is what
// Packet::cksum documents and equals checksumReference() for every input.
unsigned short checksum(const unsigned char* data, unsigned int length);

// The checksum of the ranges in order, as if they were one range, without copying them.
// Every range but the last must have an even length, so that each byte keeps its lane.
unsigned short checksum(const ChecksumRange* ranges, unsigned int count);

// Stores a checksum as checksum() gives it: low byte first, which puts the standard checksum
// on the wire in network order.
inline void storeChecksum(unsigned char* at, unsigned short sum) {
  at[0] = static_cast<unsigned char>(sum);
  at[1] = static_cast<unsigned char>(sum >> 8);
}

// The checksum field at field (2 bytes, network order) updated in place after some of the
// bytes it covers changed (RFC 1624): before and after hold those bytes as they were and as
// they are, length bytes each (even, at most 65535), every 2-byte word of them at an even offset
// from the start of the covered bytes. When the field was correct (0xFFFF standing for 0 included),
// the result is the one that clearing the field and a full pass over the new bytes store,
// unless those bytes are all zero (a pseudo-header never is): both sums are congruent modulo
// 0xFFFF and lie in 1..0xFFFF, a zero sum being kept as 0xFFFF as such a pass keeps it.
// Constant time.
// Inline, so that a fixed length unrolls.
inline void updateChecksum(unsigned char* field, const unsigned char* before,
                           const unsigned char* after, unsigned int length) {
  const auto word = [](const unsigned char* p) { return static_cast<unsigned int>(read16(p)); };
  unsigned int sum = ~word(field) & 0xFFFFu;
  for (unsigned int i = 0; i + 1 < length; i += 2)
    sum += (~word(before + i) & 0xFFFFu) + word(after + i);
  // At most 0x1FFFE a word pair: below 2^32 for length up to 65535.
  while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
  if (sum == 0) sum = 0xFFFF;
  const auto checksum = static_cast<unsigned short>(~sum);
  write16(field, checksum);
}

// The plain 16-bit loop, kept as the reference that the fast one is checked against.
unsigned short checksumReference(const unsigned char* data, unsigned int length);

// The fast loop with a given load width, so that tests on one machine can check the
// variant that another machine runs: checksum() uses the native word (32 bits on 32-bit
// ARM, 64 bits on x86-64).
unsigned short checksumWords32(const ChecksumRange* ranges, unsigned int count);
unsigned short checksumWords64(const ChecksumRange* ranges, unsigned int count);

// The loops that sum ranges of 128 bytes and more, 16 bytes at a time (the native-word loop
// takes their last bytes and every shorter range): SSE2 on x86-64, always there, and AVX2
// where the processor has it; NEON on ARM (always on AArch64 and in a build whose compiler
// assumes it; in a 32-bit gcc build that does not, where the processor reports it).
// checksum() takes the fastest one there is.
enum class ChecksumLoop { kNativeWord, kSse2, kAvx2, kNeon };

// Whether this build and processor run the loop (kNativeWord always).
bool checksumLoopAvailable(ChecksumLoop loop);

// The loop that checksum() takes.
ChecksumLoop checksumLoop();

// The checksum as checksum() computes it when it takes the loop, so that tests check every
// loop that the machine runs; the native-word loop alone for one that it does not.
unsigned short checksumWithLoop(ChecksumLoop loop, const ChecksumRange* ranges, unsigned int count);

}  // namespace kpx
