// What the relay's hash tables (udp/flow_table.h, udp/app_endpoint.h) mix their keys with:
// a full 32-bit finalizer, and seeds that no app can learn or steer.
#pragma once

#include <cstddef>
#include <cstdint>

// Every input bit reaches every output bit, and it is a bijection: two inputs never give
// one output.
inline uint32_t finalizeHash(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  return h ^ (h >> 16);
}

// The buckets of a table of capacity records: twice as many, rounded up to a power of two,
// so that a mask picks one.
inline uint32_t hashBucketsFor(int capacity) {
  uint32_t n = 1;
  while (n < 2u * static_cast<uint32_t>(capacity)) n <<= 1;
  return n;
}

// Fills seeds from the kernel's random source, never blocking (before the pool is ready,
// urandom serves). A clock or an address would not do, since an app can time a table's
// making itself (its first flow); should the source fail (no getrandom, no /dev/urandom),
// the clock and an address are all that is left.
void drawHashSeeds(uint32_t* seeds, size_t count);

// 32 bits of the 16 bytes at address under seed, through the finalizer word by word: without
// the seed no app can choose addresses that share a digest.
uint32_t digestAddress6(const unsigned char* address, uint32_t seed);
