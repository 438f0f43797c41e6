// The TCP redirect table: for every port that the proxy sees a redirected connection come
// from (its proxy-side port), the real destination of that connection and the source port
// that the application used. The proxy-side port is the application's own source port
// unless another live connection held it (tun/tcp_connections.h).
//
// One writer, the TUN loop's thread; any number of readers (that thread, the proxy's Java
// threads, other native code), and no lock. Every entry is 8-byte aligned and is stored and
// loaded as one 8-byte atomic access (release on store, acquire on load; lock-free on
// 32-bit ARM too), so a reader sees an entry either as it was or as it was last stored,
// never marked valid with fields not yet written. Code outside this module that reads
// g_tcpCache directly must do the same: __atomic_load(&g_tcpCache[port], &copy,
// __ATOMIC_ACQUIRE). Entries are never cleared. A store or a lookup is one array access.
// The original source port of each entry sits in a second array of 16-bit atomics, stored
// before the entry, so a reader that has found the entry finds its original port too.
#pragma once

#include <cstdint>

#include "common/export.h"

extern "C" {

struct alignas(8) TcpCacheEntry {
  uint16_t valid;    // 0 until the entry is first stored, then 1 for good
  uint16_t dstPort;  // host order
  uint32_t dstIP;    // host order: the first byte on the wire is the most significant
};

// Indexed by the proxy-side port; all zero at load.
extern KPX_EXPORT TcpCacheEntry g_tcpCache[65536];

// Marks the entry of localPortKey valid with this destination, whatever it held before, as
// that of a connection that kept its own source port (its original port is the key).
KPX_EXPORT void setCacheEntry(unsigned short localPortKey, unsigned int dstIP,
                              unsigned short dstPort);

// 1, with the entry copied into *entry, when the entry of localPortKey is valid; otherwise
// 0, *entry untouched, and an ERROR line (tag "[NDK] TcpSocketCache") naming the key, rate-
// limited (log/rate_limit.h) together with the same line of the Java lookups.
KPX_EXPORT int getCacheEntry(unsigned short localPortKey, TcpCacheEntry* entry);

}  // extern "C"

constexpr unsigned int TCP_CACHE_SIZE = 65536;

// The entry of localPortKey as one acquire load; nothing is logged.
TcpCacheEntry loadCacheEntry(unsigned short localPortKey);

// Writes the line of a lookup that found no valid entry, through one rate limiter for every
// caller: a flood of unknown ports writes a few lines a second.
void logUnknownCacheEntry(int localPortKey);

// Stores the connection that reaches the proxy from proxyPort: its application's source
// port first, then its destination (the entry, marked valid).
void publishConnection(unsigned short proxyPort, unsigned short appPort, unsigned int dstIP,
                       unsigned short dstPort);

// The application's source port of the connection stored under proxyPort, as one acquire
// load; 0 when no connection has been stored there.
unsigned short loadOriginalPort(unsigned short proxyPort);
