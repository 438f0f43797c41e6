// The IPv6 TCP redirect table: for every IPv6 proxy-side port, the real destination (16
// bytes of address and the port) of the connection that reaches the proxy from
// [REDIRECT_ADDRESS6]:port, and the source port that the application used.
//
// One writer, the TUN loop's thread; any number of readers on any thread, and no lock. An
// entry is too wide for one atomic access, so each has a sequence number: the writer makes
// it odd, stores the words, makes it even again; a reader retries while it is odd or while
// it changed under the read, so it sees an entry as it was or as it was last stored, never
// a mix. Every word is an atomic. Entries are never cleared.
#pragma once

#include <cstdint>

#include "packet/packet6.h"

struct Tcp6CacheEntry {
  Ipv6Address dst;
  uint16_t dstPort;  // host order
  uint16_t appPort;  // the application's source port
};

// Stores the connection that reaches the proxy from proxyPort and marks the entry valid.
void publishConnection6(uint16_t proxyPort, const Tcp6CacheEntry& entry);

// True, with the entry copied into *entry, when proxyPort has one; false otherwise.
bool loadCacheEntry6(uint16_t proxyPort, Tcp6CacheEntry* entry);

// Forgets every entry. For tests and fuzz targets, never while a loop runs.
void resetTcpCache6();
