// The keyed hash of TCP four-tuples in the connection table (tun/tcp_connection_table.h):
// SipHash, with a secret of the process, so that an app cannot pick four-tuples that fall
// together in the table. SipHash-1-3 (one round per word, three to finish) keys the table;
// SipHash-2-4, the reference variant, is here to check the implementation against its
// published vectors. Both are header-only so that the table's hash is inlined; no call
// allocates, locks or makes a system call, except tcpProcessHashKey's first.
#pragma once

#include <cstddef>
#include <cstdint>

struct TcpHashKey {
  uint64_t k0;  // the key's bytes 0 to 7, little-endian
  uint64_t k1;  // its bytes 8 to 15
};

// The process's secret: drawn from getrandom on the first call (from /dev/urandom on a
// kernel without it), the same for every later call.
const TcpHashKey& tcpProcessHashKey();

namespace kpxhash {

inline uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

inline uint64_t load64le(const unsigned char* p, size_t n) {
  uint64_t x = 0;
  for (size_t i = n; i-- > 0;) x = (x << 8) | p[i];
  return x;
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  template <int Rounds>
  void absorb(uint64_t m) {
    v3 ^= m;
    for (int r = 0; r < Rounds; ++r) round();
    v0 ^= m;
  }
};

template <int C, int D>
uint64_t sipHash(const TcpHashKey& key, const void* data, size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  SipState s{key.k0 ^ 0x736F6D6570736575ull, key.k1 ^ 0x646F72616E646F6Dull,
             key.k0 ^ 0x6C7967656E657261ull, key.k1 ^ 0x7465646279746573ull};
  size_t left = size;
  for (; left >= 8; left -= 8, p += 8) s.absorb<C>(load64le(p, 8));
  s.absorb<C>((static_cast<uint64_t>(size) << 56) | load64le(p, left));
  s.v2 ^= 0xFF;
  for (int r = 0; r < D; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace kpxhash

inline uint64_t sipHash13(const TcpHashKey& key, const void* data, size_t size) {
  return kpxhash::sipHash<1, 3>(key, data, size);
}

inline uint64_t sipHash24(const TcpHashKey& key, const void* data, size_t size) {
  return kpxhash::sipHash<2, 4>(key, data, size);
}
