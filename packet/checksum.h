// The Internet checksum (RFC 1071) of a byte range, with words read little-endian.
//
// The result is the low 16 bits of the complement of the one's-complement sum of the
// range read as little-endian 16-bit words (first byte low, an odd last byte as a low byte
// with a zero high byte). Any alignment; no allocation; any thread.
#pragma once

namespace kpx {

// One pass over the range in machine-word loads; the result is what Packet::cksum
// documents and equals checksumReference() for every input.
unsigned short checksum(const unsigned char* data, unsigned int length);

// The plain 16-bit loop, kept as the reference that the fast one is checked against.
unsigned short checksumReference(const unsigned char* data, unsigned int length);

// The fast loop with a given load width, so that tests on one machine can check the
// variant that another machine runs: checksum() uses the native word (32 bits on 32-bit
// ARM, 64 bits on x86-64).
unsigned short checksumWords32(const unsigned char* data, unsigned int length);
unsigned short checksumWords64(const unsigned char* data, unsigned int length);

}  // namespace kpx
