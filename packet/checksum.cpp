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

// The last n < sizeof(Word) bytes of a range, zero-filled above: byte k of the word keeps
// its lane, so an odd last byte lands in the low half of a 16-bit word, as the reference
// adds it.
template <typename Word>
inline Word loadTail(const unsigned char* p, unsigned int n) {
  Word w = 0;
  unsigned int k = 0;
  if (sizeof(Word) > 4 && (n & 4u)) {
    w = load<uint32_t>(p);
    k = 4;
  }
  if (n & 2u) {
    w |= (static_cast<Word>(p[k]) | static_cast<Word>(p[k + 1]) << 8) << (8 * k);
    k += 2;
  }
  if (n & 1u) w |= static_cast<Word>(p[k]) << (8 * k);
  return w;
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

// Folds the exact total sum + carries * 2^bits to 0..0xFFFF, keeping its value modulo
// 0xFFFF and keeping it zero only when the total is zero.
template <typename Word>
inline uint32_t fold(const Accumulator<Word>& acc) {
  const uint64_t s = acc.sum;
  uint64_t t = (s >> 32) + (s & 0xFFFFFFFFu) + acc.carries;
  while (t > 0xFFFFu) t = (t >> 16) + (t & 0xFFFFu);
  return static_cast<uint32_t>(t);
}

// Four independent sums keep the carry chains apart, so the loads and adds overlap.
template <typename Word>
struct Sums {
  Accumulator<Word> a, b, c, d;
};

// Adds a range to the sums. Word lanes follow the offset from the range's start, so a range
// continues another one seamlessly only when that one had an even length. Inlined, so
// that the sums stay in registers.
template <typename Word>
__attribute__((always_inline)) inline void addRange(Sums<Word>& s, const unsigned char* data,
                                                    unsigned int length) {
  constexpr unsigned int W = sizeof(Word);
  unsigned int i = 0;
  for (; length - i >= 8 * W; i += 8 * W) {
    s.a.add(load<Word>(data + i));
    s.b.add(load<Word>(data + i + W));
    s.c.add(load<Word>(data + i + 2 * W));
    s.d.add(load<Word>(data + i + 3 * W));
    s.a.add(load<Word>(data + i + 4 * W));
    s.b.add(load<Word>(data + i + 5 * W));
    s.c.add(load<Word>(data + i + 6 * W));
    s.d.add(load<Word>(data + i + 7 * W));
  }
  for (; length - i >= W; i += W) s.a.add(load<Word>(data + i));
  s.b.add(loadTail<Word>(data + i, length - i));
}

template <typename Word>
unsigned short checksumWords(const ChecksumRange* ranges, unsigned int count) {
  Sums<Word> s;
  for (unsigned int r = 0; r < count; ++r) addRange(s, ranges[r].data, ranges[r].length);
  s.a.add(s.b.sum);
  s.a.add(s.c.sum);
  s.a.add(s.d.sum);
  s.a.carries += s.b.carries + s.c.carries + s.d.carries;
  return static_cast<unsigned short>(~fold(s.a));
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

void updateChecksum(unsigned char* field, const unsigned char* before, const unsigned char* after,
                    unsigned int length) {
  const auto word = [](const unsigned char* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); };
  uint32_t sum = ~word(field) & 0xFFFFu;
  for (unsigned int i = 0; i + 1 < length; i += 2) {
    sum += (~word(before + i) & 0xFFFFu) + word(after + i);
    // Two words add at most 0x1FFFE: folding after each keeps the sum below 2^17.
    sum = (sum & 0xFFFFu) + (sum >> 16);
  }
  while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
  if (sum == 0) sum = 0xFFFF;
  const auto checksum = static_cast<uint16_t>(~sum);
  field[0] = static_cast<unsigned char>(checksum >> 8);
  field[1] = static_cast<unsigned char>(checksum);
}

unsigned short checksumWords32(const ChecksumRange* ranges, unsigned int count) {
  return checksumWords<uint32_t>(ranges, count);
}

unsigned short checksumWords64(const ChecksumRange* ranges, unsigned int count) {
  return checksumWords<uint64_t>(ranges, count);
}

unsigned short checksum(const unsigned char* data, unsigned int length) {
  const ChecksumRange range{data, length};
  return checksumWords<NativeWord>(&range, 1);
}

unsigned short checksum(const ChecksumRange* ranges, unsigned int count) {
  return checksumWords<NativeWord>(ranges, count);
}

}  // namespace kpx
