#include "tun/tcp_cache6.h"

#include <cstring>

#include "tun/tcp_connection_rules.h"

namespace {

// Five words: the address, then the port (high half) and the application's port (low
// half). A sequence of 0 is an entry never stored.
struct Slot {
  uint32_t sequence;
  uint32_t words[5];
};

Slot g_slots[TCP_PORTS];  // every field accessed through __atomic builtins only

}  // namespace

void publishConnection6(uint16_t proxyPort, const Tcp6CacheEntry& entry) {
  Slot& slot = g_slots[proxyPort];
  uint32_t words[5];
  std::memcpy(words, entry.dst.bytes, IPV6_ADDRESS_SIZE);
  words[4] = (static_cast<uint32_t>(entry.dstPort) << 16) | entry.appPort;
  const uint32_t sequence = __atomic_load_n(&slot.sequence, __ATOMIC_RELAXED);
  // Odd while the words change; the next even number, never 0, once they are whole.
  const uint32_t writing = (sequence | 1u) + (sequence & 1u ? 2u : 0u);
  // Each word is a release store, so a reader that sees one sees the odd sequence too.
  __atomic_store_n(&slot.sequence, writing, __ATOMIC_RELAXED);
  for (int i = 0; i < 5; ++i) __atomic_store_n(&slot.words[i], words[i], __ATOMIC_RELEASE);
  __atomic_store_n(&slot.sequence, writing + 1, __ATOMIC_RELEASE);
}

bool loadCacheEntry6(uint16_t proxyPort, Tcp6CacheEntry* entry) {
  const Slot& slot = g_slots[proxyPort];
  uint32_t words[5];
  for (;;) {
    const uint32_t before = __atomic_load_n(&slot.sequence, __ATOMIC_ACQUIRE);
    if (before == 0) return false;
    if (before & 1u) continue;
    // Acquire loads: the second reading of the sequence comes after every word.
    for (int i = 0; i < 5; ++i) words[i] = __atomic_load_n(&slot.words[i], __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&slot.sequence, __ATOMIC_RELAXED) == before) break;
  }
  std::memcpy(entry->dst.bytes, words, IPV6_ADDRESS_SIZE);
  entry->dstPort = static_cast<uint16_t>(words[4] >> 16);
  entry->appPort = static_cast<uint16_t>(words[4]);
  return true;
}

void resetTcpCache6() {
  for (Slot& slot : g_slots) {
    __atomic_store_n(&slot.sequence, 0u, __ATOMIC_RELAXED);
    for (uint32_t& w : slot.words) __atomic_store_n(&w, 0u, __ATOMIC_RELAXED);
  }
}
