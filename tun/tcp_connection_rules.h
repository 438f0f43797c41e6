// The rules that the TCP connections of both address families share (tun/tcp_connections.h
// for IPv4, tun/tcp_connections6.h for IPv6, both over tun/tcp_connection_table.h): the flag
// bits that a segment's effect is read from, the lifetimes, the remap ranges, the capacity
// of the hash of remapped connections and the bound of one segment's work. Why each is what
// it is stands in tun/tcp_connections.h.
#pragma once

#include <time.h>

#include <cstdint>

// The 16-bit port values: the rows of each family's connection table and redirect table,
// one per proxy-side port.
constexpr unsigned int TCP_PORTS = 65536;

// The TCP flag bits that the table reads.
constexpr uint8_t TCP_FLAG_FIN = 0x01;
constexpr uint8_t TCP_FLAG_SYN = 0x02;
constexpr uint8_t TCP_FLAG_RST = 0x04;
constexpr uint8_t TCP_FLAG_ACK = 0x10;

constexpr uint32_t TCP_SYN_TIMEOUT_S = 120;
constexpr uint32_t TCP_IDLE_TIMEOUT_S = 24 * 60 * 60;
constexpr uint32_t TCP_PORT_QUARANTINE_S = 120;

// Remapped ports come from these two ranges, in turn, the first one first: above and below
// the ephemeral range of the app's kernel (Linux and Android: 32768 to 60999), so that an
// app's own port rarely finds one held.
constexpr uint16_t TCP_REMAP_HIGH_FIRST = 61000;  // to 65535
constexpr uint16_t TCP_REMAP_LOW_FIRST = 1024;    // to 32767
constexpr uint16_t TCP_REMAP_LOW_LAST = 32767;

// The capacity for remapped connections at once (live ones and those in quarantine).
constexpr uint32_t TCP_REMAPPED_MAX = 24576;

// A remapped connection's four-tuple lies within this many slots of its home in the hash:
// a look-up or an insert looks at no more. (A connection whose slots are all taken is
// refused as if no port were free; under a secret key, with the hash at most three eighths
// full, that happens about once in billions of connections.)
constexpr uint32_t TCP_HASH_PROBES = 64;

// The most work that one segment may cause, in slots of the hash, rows and bitmap words
// looked at: the sweeps of a new connection, and when no port or slot is left, a larger
// sweep of each and two scans of the bitmap.
constexpr uint64_t TCP_MOST_WORK_PER_SEGMENT = 72000;

// The coarse monotonic clock (clock_gettime, served by the vDSO), in whole seconds for the
// table and in milliseconds for the connections' figures, from one reading.
struct TcpClock {
  uint32_t seconds;
  int64_t ms;
};
inline TcpClock tcpClockNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return {static_cast<uint32_t>(now.tv_sec),
          static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000};
}
inline uint32_t tcpClockSeconds() {
  return tcpClockNow().seconds;
}

// The state of the connection that a proxy-side port holds.
enum class TcpConnectionState : uint8_t {
  kFree,     // no connection, or one that ended and whose port was taken back
  kSynSent,  // the application's first segment (its SYN, or a later one), no answer yet
  kOpen,
  kClosed,   // a reset or both FINs; still carries late segments, port in quarantine
  kRetired,  // replaced by a new connection with the same four-tuple; port in quarantine
};
