#include "packet/checksum.h"

#include <cstdint>

namespace kpx {

unsigned short checksumReference(const unsigned char* data, unsigned int length) {
  uint32_t s = 0;
  unsigned int i = 0;
  for (; i + 1 < length; i += 2) {
    s += static_cast<uint32_t>(data[i]) | (static_cast<uint32_t>(data[i + 1]) << 8);
    if (s & 0x80000000u) s = (s >> 16) + (s & 0xFFFFu);
  }
  if (length & 1u) s += data[length - 1];
  while (s > 0xFFFFu) s = (s >> 16) + (s & 0xFFFFu);
  return static_cast<unsigned short>(~s);
}

unsigned short checksum(const unsigned char* data, unsigned int length) {
  return checksumReference(data, length);
}

}  // namespace kpx
