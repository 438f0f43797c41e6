#include "packet/checksum.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

// Why the fast loop returns what the reference returns, for every input: let S be the
// exact sum of the little-endian 16-bit words. The reference keeps a 32-bit value that is
// congruent to S modulo 0xFFFF (its bit-31 fold replaces s = a * 2^16 + b by a + b, and
// 2^16 is 1 modulo 0xFFFF) and that is zero only when S is zero (a fold of a non-zero value
// is non-zero). Its last folds bring that value into 0..0xFFFF, and there it is unique: 0
// when S is 0, otherwise the one number in 1..0xFFFF congruent to S. The fast loop adds
// wider little-endian words, each congruent to the sum of the 16-bit words it holds
// (2^16, 2^32 and 2^48 are all 1 modulo 0xFFFF), counts the carries out of its word
// (2^32 and 2^64 are 1 as well), and folds to the same two properties, so its final
// 16-bit value is the same number.

namespace kpx {
namespace {

inline uint32_t toLittleEndian(uint32_t w) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return __builtin_bswap32(w);
#else
  return w;
#endif
}

inline uint64_t toLittleEndian(uint64_t w) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return __builtin_bswap64(w);
#else
  return w;
#endif
}

// The packet buffer has no alignment: every load goes through memcpy.
template <typename Word>
inline Word load(const unsigned char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return toLittleEndian(w);
}

// The last bytes of a range, zero-filled above: byte k of the word keeps its lane, so an
// odd last byte lands in the low half of a 16-bit word, as the reference adds it.
template <typename Word>
inline Word loadPartial(const unsigned char* p, unsigned int n) {
  Word w = 0;
  std::memcpy(&w, p, n);
  return toLittleEndian(w);
}

// A word-wide sum whose carries are counted rather than lost: the exact total is
// sum + carries * 2^bits.
template <typename Word>
struct Accumulator {
  Word sum = 0;
  Word carries = 0;
  void add(Word w) {
    sum += w;
    carries += sum < w;
  }
};

// Folds accumulators to 0..0xFFFF, keeping the value modulo 0xFFFF and keeping it zero
// only when the exact total is zero.
template <typename Word, unsigned int N>
inline uint32_t fold(const Accumulator<Word> (&acc)[N]) {
  uint64_t t = 0;
  for (const Accumulator<Word>& a : acc) {
    const uint64_t s = a.sum;
    t += (s >> 32) + (s & 0xFFFFFFFFu) + a.carries;
  }
  while (t > 0xFFFFu) t = (t >> 16) + (t & 0xFFFFu);
  return static_cast<uint32_t>(t);
}

template <typename Word>
unsigned short checksumWords(const unsigned char* data, unsigned int length) {
  constexpr unsigned int W = sizeof(Word);
  // Four independent sums keep the carry chains apart, so the loads and adds overlap.
  Accumulator<Word> acc[4];
  unsigned int i = 0;
  for (; length - i >= 4 * W; i += 4 * W) {
    acc[0].add(load<Word>(data + i));
    acc[1].add(load<Word>(data + i + W));
    acc[2].add(load<Word>(data + i + 2 * W));
    acc[3].add(load<Word>(data + i + 3 * W));
  }
  for (; length - i >= W; i += W) acc[0].add(load<Word>(data + i));
  if (i < length) acc[1].add(loadPartial<Word>(data + i, length - i));
  return static_cast<unsigned short>(~fold(acc));
}

using NativeWord = std::conditional_t<sizeof(void*) >= 8, uint64_t, uint32_t>;

}  // namespace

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

unsigned short checksumWords32(const unsigned char* data, unsigned int length) {
  return checksumWords<uint32_t>(data, length);
}

unsigned short checksumWords64(const unsigned char* data, unsigned int length) {
  return checksumWords<uint64_t>(data, length);
}

unsigned short checksum(const unsigned char* data, unsigned int length) {
  return checksumWords<NativeWord>(data, length);
}

}  // namespace kpx
