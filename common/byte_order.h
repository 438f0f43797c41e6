// Fields of a packet buffer, read and written as host-order numbers: the big-endian fields of
// the headers, and the little-endian words that the checksum sums. The buffer has no
// alignment guarantee: each field moves through memcpy in one access, never through a cast to
// a wider type. Inline; no allocation; any thread.
#pragma once

#include <cstdint>
#include <cstring>

namespace kpx {

constexpr bool HOST_BIG_ENDIAN = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

template <typename Word>
inline Word byteSwapped(Word w) {
  static_assert(sizeof(Word) == 2 || sizeof(Word) == 4 || sizeof(Word) == 8, "a machine word");
  if constexpr (sizeof(Word) == 2)
    return __builtin_bswap16(w);
  else if constexpr (sizeof(Word) == 4)
    return __builtin_bswap32(w);
  else
    return __builtin_bswap64(w);
}

// A word stored in the given order (true: most significant byte first) and the host's order
// apart: one reorders into the other, both ways.
template <bool BigEndian, typename Word>
inline Word reordered(Word w) {
  return BigEndian == HOST_BIG_ENDIAN ? w : byteSwapped(w);
}

template <typename Word, bool BigEndian = true>
inline Word load(const unsigned char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return reordered<BigEndian>(w);
}

template <typename Word>
inline void store(unsigned char* p, Word value) {
  const Word w = reordered<true>(value);
  std::memcpy(p, &w, sizeof w);
}

template <typename Word>
inline Word loadLittleEndian(const unsigned char* p) {
  return load<Word, false>(p);
}

inline uint16_t read16(const unsigned char* p) {
  return load<uint16_t>(p);
}
inline uint32_t read32(const unsigned char* p) {
  return load<uint32_t>(p);
}
inline void write16(unsigned char* p, uint16_t value) {
  store(p, value);
}
inline void write32(unsigned char* p, uint32_t value) {
  store(p, value);
}

}  // namespace kpx
