// Big-endian fields of a packet buffer, read and written as host-order numbers. The buffer has
// no alignment guarantee: each field moves through memcpy in one access, never through a cast
// to a wider type. Inline; no allocation; any thread.
#pragma once

#include <cstdint>
#include <cstring>

namespace kpx {

inline uint16_t fromBigEndian(uint16_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap16(v);
#else
  return v;
#endif
}

inline uint32_t fromBigEndian(uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap32(v);
#else
  return v;
#endif
}

inline uint16_t read16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return fromBigEndian(v);
}

inline void write16(unsigned char* p, uint16_t value) {
  const uint16_t v = fromBigEndian(value);
  std::memcpy(p, &v, sizeof v);
}

inline uint32_t read32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return fromBigEndian(v);
}

inline void write32(unsigned char* p, uint32_t value) {
  const uint32_t v = fromBigEndian(value);
  std::memcpy(p, &v, sizeof v);
}

}  // namespace kpx
