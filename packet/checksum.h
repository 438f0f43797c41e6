// The Internet checksum (RFC 1071) of a byte range, with words read little-endian.
#pragma once

namespace kpx {

// One pass over the range; the result is what Packet::cksum documents.
unsigned short checksum(const unsigned char* data, unsigned int length);

// The plain 16-bit loop, kept as the reference that the fast one is checked against.
unsigned short checksumReference(const unsigned char* data, unsigned int length);

}  // namespace kpx
