#include "packet/checksum.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "common/byte_order.h"

// The vector loop: SSE2 on x86-64 (always there; AVX2 where the processor has it), NEON on
// 32-bit and 64-bit ARM. A build whose compiler assumes NEON (__ARM_NEON: every AArch64
// build, NEON being part of the architecture, and the NDK's armeabi-v7a, which turns NEON on
// for all of the library's code by default) takes the NEON loop with no probe. A gcc build
// for 32-bit ARM that does not assume it (Debian's armhf: ARMv7 with VFPv3-D16) compiles the
// NEON loop for NEON alone and takes it when the processor reports NEON; a clang one without
// NEON keeps the native-word loop.
#if defined(__SSE2__)
#include <immintrin.h>
#define KPX_CHECKSUM_SSE2 1
#elif defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#include <arm_neon.h>
#define KPX_CHECKSUM_NEON 1
#elif defined(__arm__) && defined(__GNUC__) && !defined(__clang__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && defined(__linux__)
#pragma GCC push_options
#pragma GCC target("fpu=neon")
#include <arm_neon.h>
#pragma GCC pop_options
#include <asm/hwcap.h>
#include <sys/auxv.h>
#define KPX_CHECKSUM_NEON 1
#define KPX_CHECKSUM_NEON_PROBED 1
#endif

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

// The last n < sizeof(Word) bytes of a range, zero-filled above: byte k of the word keeps
// its lane, so an odd last byte lands in the low half of a 16-bit word, as the reference
// adds it.
template <typename Word>
inline Word loadTail(const unsigned char* p, unsigned int n) {
  Word w = 0;
  unsigned int k = 0;
  if (sizeof(Word) > 4 && (n & 4u)) {
    w = loadLittleEndian<uint32_t>(p);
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
    s.a.add(loadLittleEndian<Word>(data + i));
    s.b.add(loadLittleEndian<Word>(data + i + W));
    s.c.add(loadLittleEndian<Word>(data + i + 2 * W));
    s.d.add(loadLittleEndian<Word>(data + i + 3 * W));
    s.a.add(loadLittleEndian<Word>(data + i + 4 * W));
    s.b.add(loadLittleEndian<Word>(data + i + 5 * W));
    s.c.add(loadLittleEndian<Word>(data + i + 6 * W));
    s.d.add(loadLittleEndian<Word>(data + i + 7 * W));
  }
  for (; length - i >= W; i += W) s.a.add(loadLittleEndian<Word>(data + i));
  s.b.add(loadTail<Word>(data + i, length - i));
}

template <typename Word>
inline unsigned short checksumWords(const ChecksumRange* ranges, unsigned int count) {
  Sums<Word> s;
  for (unsigned int r = 0; r < count; ++r) addRange(s, ranges[r].data, ranges[r].length);
  s.a.add(s.b.sum);
  s.a.add(s.c.sum);
  s.a.add(s.d.sum);
  s.a.carries += s.b.carries + s.c.carries + s.d.carries;
  return static_cast<unsigned short>(~fold(s.a));
}

using NativeWord = std::conditional_t<sizeof(void*) >= 8, uint64_t, uint32_t>;

// ---- the vector loop ------------------------------------------------------------------
//
// It sums whole 16-byte blocks of a range into an exact 64-bit total of their little-endian
// 16-bit words (at most 2^31 words of 0xFFFF: below 2^47), which joins the scalar sums as two
// 32-bit words (2^32 is 1 modulo 0xFFFF) and keeps a non-zero total non-zero; the scalar loop
// takes the range's last bytes. Blocks have an even length, so the lanes stay where the
// scalar loop would put them. The 32-bit vector lanes are emptied into the total every
// VECTOR_STRETCH blocks, long before they could overflow.

constexpr size_t VECTOR_STRETCH = 16384;  // blocks (256 KiB); each lane gains < 2^17 per block
// Below this a range goes through the scalar loop alone: the vector set-up would cost more.
constexpr unsigned int VECTOR_MIN_LENGTH = 128;

#if defined(KPX_CHECKSUM_SSE2)
// pmaddwd adds pairs of signed 16-bit words: each word w is read as w - 0x8000 (its top bit
// flipped), and 0x8000 per word is added back to the total. Four sums keep the adds apart.
uint64_t sse2Total(const unsigned char* p, size_t blocks) {
  const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
  const __m128i ones = _mm_set1_epi16(1);
  const auto words = [&](const unsigned char* at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_madd_epi16(_mm_xor_si128(x, flip), ones);
  };
  uint64_t total = 0;
  while (blocks > 0) {
    const size_t n = blocks < VECTOR_STRETCH ? blocks : VECTOR_STRETCH;
    __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
    size_t i = 0;
    for (; i + 4 <= n; i += 4, p += 64) {
      a = _mm_add_epi32(a, words(p));
      b = _mm_add_epi32(b, words(p + 16));
      c = _mm_add_epi32(c, words(p + 32));
      d = _mm_add_epi32(d, words(p + 48));
    }
    for (; i < n; ++i, p += 16) a = _mm_add_epi32(a, words(p));
    int32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes),
                     _mm_add_epi32(_mm_add_epi32(a, b), _mm_add_epi32(c, d)));
    int64_t signedSum = 0;
    for (int32_t lane : lanes) signedSum += lane;
    total += static_cast<uint64_t>(signedSum + static_cast<int64_t>(n) * 8 * 0x8000);
    blocks -= n;
  }
  return total;
}

// The same with AVX2, 32 bytes a load, an odd last block in a 16-byte one. Nothing here
// runs legacy SSE code between AVX instructions, which some processors make slow.
__attribute__((target("avx2"))) uint64_t avx2Total(const unsigned char* p, size_t blocks) {
  const __m256i flip = _mm256_set1_epi16(static_cast<short>(0x8000));
  const __m256i ones = _mm256_set1_epi16(1);
  uint64_t total = 0;
  while (blocks > 0) {
    const size_t n = blocks < VECTOR_STRETCH ? blocks : VECTOR_STRETCH;
    __m256i a = _mm256_setzero_si256(), b = a;
    size_t i = 0;
    for (; i + 4 <= n; i += 4, p += 64) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
      a = _mm256_add_epi32(a, _mm256_madd_epi16(_mm256_xor_si256(x, flip), ones));
      b = _mm256_add_epi32(b, _mm256_madd_epi16(_mm256_xor_si256(y, flip), ones));
    }
    if (i + 2 <= n) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      a = _mm256_add_epi32(a, _mm256_madd_epi16(_mm256_xor_si256(x, flip), ones));
      i += 2;
      p += 32;
    }
    __m128i c = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    c = _mm_add_epi32(c, _mm_add_epi32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1)));
    if (i < n) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      c = _mm_add_epi32(c, _mm_madd_epi16(_mm_xor_si128(x, _mm256_castsi256_si128(flip)),
                                          _mm256_castsi256_si128(ones)));
      p += 16;
    }
    int32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), c);
    int64_t signedSum = 0;
    for (int32_t lane : lanes) signedSum += lane;
    total += static_cast<uint64_t>(signedSum + static_cast<int64_t>(n) * 8 * 0x8000);
    blocks -= n;
  }
  return total;
}

bool available(ChecksumLoop loop) {
  if (loop == ChecksumLoop::kSse2) return true;
  if (loop != ChecksumLoop::kAvx2) return false;
  // The features may be asked for before the compiler's own constructor has read them.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#elif defined(KPX_CHECKSUM_NEON)
#if defined(KPX_CHECKSUM_NEON_PROBED)
#pragma GCC push_options
#pragma GCC target("fpu=neon")
#endif
// vpadal adds pairs of unsigned 16-bit words into 32-bit lanes.
uint64_t neonTotal(const unsigned char* p, size_t blocks) {
  uint64x2_t total = vdupq_n_u64(0);
  while (blocks > 0) {
    const size_t n = blocks < VECTOR_STRETCH ? blocks : VECTOR_STRETCH;
    uint32x4_t a = vdupq_n_u32(0), b = vdupq_n_u32(0);
    size_t i = 0;
    for (; i + 2 <= n; i += 2, p += 32) {
      a = vpadalq_u16(a, vreinterpretq_u16_u8(vld1q_u8(p)));
      b = vpadalq_u16(b, vreinterpretq_u16_u8(vld1q_u8(p + 16)));
    }
    if (i < n) {
      a = vpadalq_u16(a, vreinterpretq_u16_u8(vld1q_u8(p)));
      p += 16;
    }
    total = vpadalq_u32(total, a);
    total = vpadalq_u32(total, b);
    blocks -= n;
  }
  return vgetq_lane_u64(total, 0) + vgetq_lane_u64(total, 1);
}
#if defined(KPX_CHECKSUM_NEON_PROBED)
#pragma GCC pop_options
bool available(ChecksumLoop loop) {
  return loop == ChecksumLoop::kNeon && (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
}
#else
bool available(ChecksumLoop loop) {
  return loop == ChecksumLoop::kNeon;
}
#endif
#else
bool available(ChecksumLoop) {
  return false;
}
#endif

// The sum of whole 16-byte blocks of one loop.
using TotalOfBlocks = uint64_t (*)(const unsigned char*, size_t);

TotalOfBlocks totalOf(ChecksumLoop loop) {
  if (loop == ChecksumLoop::kNativeWord || !available(loop)) return nullptr;
#if defined(KPX_CHECKSUM_SSE2)
  return loop == ChecksumLoop::kAvx2 ? avx2Total : sse2Total;
#elif defined(KPX_CHECKSUM_NEON)
  return neonTotal;
#else
  return nullptr;
#endif
}

// The fastest loop the processor has, chosen once, before main: its features do not change.
ChecksumLoop fastestLoop() {
  for (ChecksumLoop loop : {ChecksumLoop::kAvx2, ChecksumLoop::kSse2, ChecksumLoop::kNeon})
    if (available(loop)) return loop;
  return ChecksumLoop::kNativeWord;
}
const ChecksumLoop g_loop = fastestLoop();
const TotalOfBlocks g_total = totalOf(g_loop);

// The ranges through the vector loop and the scalar loop for what is left of each.
unsigned short checksumVector(TotalOfBlocks vectorTotal, const ChecksumRange* ranges,
                              unsigned int count) {
  Sums<NativeWord> s;
  for (unsigned int r = 0; r < count; ++r) {
    const unsigned char* data = ranges[r].data;
    unsigned int length = ranges[r].length;
    if (length >= VECTOR_MIN_LENGTH) {
      const size_t blocks = length / 16;
      const uint64_t total = vectorTotal(data, blocks);
      s.c.add(static_cast<NativeWord>(total & 0xFFFFFFFFu));
      s.d.add(static_cast<NativeWord>(total >> 32));
      data += blocks * 16;
      length -= static_cast<unsigned int>(blocks * 16);
    }
    addRange(s, data, length);
  }
  s.a.add(s.b.sum);
  s.a.add(s.c.sum);
  s.a.add(s.d.sum);
  s.a.carries += s.b.carries + s.c.carries + s.d.carries;
  return static_cast<unsigned short>(~fold(s.a));
}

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

unsigned short checksumWords32(const ChecksumRange* ranges, unsigned int count) {
  return checksumWords<uint32_t>(ranges, count);
}

unsigned short checksumWords64(const ChecksumRange* ranges, unsigned int count) {
  return checksumWords<uint64_t>(ranges, count);
}

bool checksumLoopAvailable(ChecksumLoop loop) {
  return loop == ChecksumLoop::kNativeWord || available(loop);
}

ChecksumLoop checksumLoop() {
  return g_loop;
}

unsigned short checksumWithLoop(ChecksumLoop loop, const ChecksumRange* ranges,
                                unsigned int count) {
  const TotalOfBlocks total = totalOf(loop);
  return total ? checksumVector(total, ranges, count) : checksumWords<NativeWord>(ranges, count);
}

unsigned short checksum(const unsigned char* data, unsigned int length) {
  const ChecksumRange range{data, length};
  if (length < VECTOR_MIN_LENGTH || g_total == nullptr) return checksumWords<NativeWord>(&range, 1);
  return checksumVector(g_total, &range, 1);
}

unsigned short checksum(const ChecksumRange* ranges, unsigned int count) {
  return g_total ? checksumVector(g_total, ranges, count)
                 : checksumWords<NativeWord>(ranges, count);
}

}  // namespace kpx
