#include "tun/tcp_connections.h"

#include <time.h>

#include <cstring>

#include "errors/error_storage.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "tun/tcp_cache.h"
#include "tun/tun_log.h"

namespace {

constexpr uint8_t FIN_FROM_APP = 1;
constexpr uint8_t FIN_FROM_PROXY = 2;

// One row per proxy-side port.
struct PortRow {
  uint32_t appIP;
  uint32_t dstIP;
  uint32_t since;  // last segment; the close for a closed or retired connection
  uint16_t appPort;
  uint16_t dstPort;
  TcpConnectionState state;
  uint8_t fins;
};

PortRow g_rows[TCP_CACHE_SIZE];

// The hash of remapped connections: four-tuple -> proxy-side port, linear probing, 0 for an
// empty slot (port 0 is never handed out). The key of a slot is its port's row.
constexpr uint32_t SLOTS = 32768;
constexpr uint32_t SLOT_MASK = SLOTS - 1;
static_assert(TCP_REMAPPED_MAX * 4 <= SLOTS * 3, "the hash stays at most three quarters full");
uint16_t g_slots[SLOTS];
uint32_t g_slotsUsed = 0;
uint32_t g_sweepCursor = 0;

// The next candidate of the remap ranges, in turn, so that a port comes back to use as late
// as it can.
constexpr uint32_t HIGH_PORTS = 65536 - TCP_REMAP_HIGH_FIRST;
constexpr uint32_t REMAP_PORTS = HIGH_PORTS + (TCP_REMAP_LOW_LAST - TCP_REMAP_LOW_FIRST + 1);
uint32_t g_remapCursor = 0;

// Bounds of the work one segment may cause.
constexpr int REMAP_PROBES = 64;         // candidates tried for a new remapped connection
constexpr int SWEEP_PER_CONNECTION = 8;  // hash slots looked at per new connection
constexpr int SWEEP_WHEN_FULL = 1024;    // once more, when the hash is full

bool sameTuple(const PortRow& row, const TcpFourTuple& t) {
  return row.appPort == t.appPort && row.appIP == t.appIP && row.dstIP == t.dstIP &&
         row.dstPort == t.dstPort;
}

// A row that still carries its connection's segments.
bool carries(const PortRow& row) {
  return row.state == TcpConnectionState::kSynSent || row.state == TcpConnectionState::kOpen ||
         row.state == TcpConnectionState::kClosed;
}

bool remapped(uint16_t port, const PortRow& row) {
  return row.appPort != port && carries(row);
}

// Whether the row's connection has ended and its port may be given again.
bool ended(const PortRow& row, uint32_t now) {
  // A clock read before the row's last segment (another thread's, a test's) is its time.
  const int32_t sinceLast = static_cast<int32_t>(now - row.since);
  const uint32_t age = sinceLast > 0 ? static_cast<uint32_t>(sinceLast) : 0;
  switch (row.state) {
    case TcpConnectionState::kFree:
      return true;
    case TcpConnectionState::kSynSent:
      return age >= TCP_SYN_TIMEOUT_S;
    case TcpConnectionState::kOpen:
      return age >= TCP_IDLE_TIMEOUT_S;
    case TcpConnectionState::kClosed:
    case TcpConnectionState::kRetired:
      return age >= TCP_PORT_QUARANTINE_S;
  }
  return false;
}

uint32_t hashTuple(uint32_t appIP, uint16_t appPort, uint32_t dstIP, uint16_t dstPort) {
  uint32_t h = appIP * 0x9E3779B1u;
  h ^= dstIP * 0x85EBCA77u;
  h ^= ((static_cast<uint32_t>(appPort) << 16) | dstPort) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 13;
  return h;
}

uint32_t home(const TcpFourTuple& t) {
  return hashTuple(t.appIP, t.appPort, t.dstIP, t.dstPort) & SLOT_MASK;
}

uint32_t homeOf(uint16_t port) {
  const PortRow& r = g_rows[port];
  return hashTuple(r.appIP, r.appPort, r.dstIP, r.dstPort) & SLOT_MASK;
}

// The port of the remapped connection with this four-tuple, or 0.
uint16_t findRemapped(const TcpFourTuple& t) {
  for (uint32_t i = home(t);; i = (i + 1) & SLOT_MASK) {
    const uint16_t port = g_slots[i];
    if (port == 0) return 0;
    if (sameTuple(g_rows[port], t) && carries(g_rows[port])) return port;
  }
}

void insertSlot(uint16_t port) {
  uint32_t i = homeOf(port);
  while (g_slots[i] != 0) i = (i + 1) & SLOT_MASK;
  g_slots[i] = port;
  ++g_slotsUsed;
}

// Empties slot i and moves the entries behind it back, so that every entry stays reachable
// from its home without tombstones.
void eraseSlotAt(uint32_t i) {
  uint32_t hole = i;
  for (uint32_t j = (i + 1) & SLOT_MASK; g_slots[j] != 0; j = (j + 1) & SLOT_MASK) {
    const uint32_t h = homeOf(g_slots[j]);
    // The entry at j may fill the hole unless its home lies cyclically in (hole, j].
    const bool stays = hole <= j ? (h > hole && h <= j) : (h > hole || h <= j);
    if (stays) continue;
    g_slots[hole] = g_slots[j];
    hole = j;
  }
  g_slots[hole] = 0;
  --g_slotsUsed;
}

void eraseSlotOf(uint16_t port) {
  for (uint32_t i = homeOf(port); g_slots[i] != 0; i = (i + 1) & SLOT_MASK) {
    if (g_slots[i] == port) {
      eraseSlotAt(i);
      return;
    }
  }
}

// Takes back the port of an ended connection.
void release(uint16_t port) {
  PortRow& row = g_rows[port];
  if (remapped(port, row)) eraseSlotOf(port);
  row.state = TcpConnectionState::kFree;
}

// Looks at a few slots of the hash and takes back the ports of ended connections, so that
// the hash does not fill with them.
void sweep(int slots, uint32_t now) {
  for (int n = 0; n < slots && g_slotsUsed > 0; ++n) {
    const uint32_t i = g_sweepCursor & SLOT_MASK;
    const uint16_t port = g_slots[i];
    if (port != 0 && ended(g_rows[port], now)) {
      eraseSlotAt(i);  // an entry moved into slot i is looked at next
      g_rows[port].state = TcpConnectionState::kFree;
      continue;
    }
    ++g_sweepCursor;
  }
}

uint16_t nextRemapCandidate() {
  const uint32_t k = g_remapCursor;
  g_remapCursor = k + 1 == REMAP_PORTS ? 0 : k + 1;
  return static_cast<uint16_t>(k < HIGH_PORTS ? TCP_REMAP_HIGH_FIRST + k
                                              : TCP_REMAP_LOW_FIRST + (k - HIGH_PORTS));
}

void noPortFree(const TcpFourTuple& t) {
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TUN_TAG,
                  "No proxy-side port free for the connection from port %u to %u.%u.%u.%u:%u",
                  t.appPort, t.dstIP >> 24, (t.dstIP >> 16) & 0xFF, (t.dstIP >> 8) & 0xFF,
                  t.dstIP & 0xFF, t.dstPort);
  ErrorStorage::incrementCounter(ErrorStorage::ERR_TCP_NO_PROXY_PORT, 0);
}

// A port for a new connection: its own when that is free, otherwise a remapped one; 0 when
// none is free.
uint16_t choosePort(const TcpFourTuple& t, uint32_t now) {
  if (t.appPort != 0 && ended(g_rows[t.appPort], now)) return t.appPort;
  if (g_slotsUsed >= TCP_REMAPPED_MAX) sweep(SWEEP_WHEN_FULL, now);
  if (g_slotsUsed >= TCP_REMAPPED_MAX) return 0;
  for (int n = 0; n < REMAP_PROBES; ++n) {
    const uint16_t port = nextRemapCandidate();
    if (ended(g_rows[port], now)) return port;
  }
  return 0;
}

uint16_t open(const TcpFourTuple& t, uint8_t flags, uint32_t now) {
  sweep(SWEEP_PER_CONNECTION, now);
  const uint16_t port = choosePort(t, now);
  if (port == 0) {
    noPortFree(t);
    return 0;
  }
  release(port);
  PortRow& row = g_rows[port];
  row.appIP = t.appIP;
  row.dstIP = t.dstIP;
  row.appPort = t.appPort;
  row.dstPort = t.dstPort;
  row.since = now;
  row.fins = 0;
  const bool syn = (flags & (TCP_FLAG_SYN | TCP_FLAG_ACK)) == TCP_FLAG_SYN;
  row.state = syn ? TcpConnectionState::kSynSent : TcpConnectionState::kOpen;
  if (port != t.appPort) insertSlot(port);
  publishConnection(port, t.appPort, t.dstIP, t.dstPort);
  return port;
}

// The segment's effect on its connection's state.
void note(PortRow& row, uint8_t flags, uint8_t finBit, uint32_t now) {
  if (row.state == TcpConnectionState::kClosed || row.state == TcpConnectionState::kRetired) {
    if (flags & TCP_FLAG_RST) row.since = now;  // the quarantine counts from the last reset
    return;
  }
  row.since = now;
  if (flags & TCP_FLAG_RST) {
    row.state = TcpConnectionState::kClosed;
    return;
  }
  if (flags & TCP_FLAG_FIN) row.fins = static_cast<uint8_t>(row.fins | finBit);
  if (row.fins == (FIN_FROM_APP | FIN_FROM_PROXY)) {
    row.state = TcpConnectionState::kClosed;
  } else if (finBit == FIN_FROM_PROXY && row.state == TcpConnectionState::kSynSent) {
    row.state = TcpConnectionState::kOpen;
  }
}

// The closed connection gives way to a new one with its four-tuple; its port stays in
// quarantine, counted from its close.
void retire(uint16_t port) {
  PortRow& row = g_rows[port];
  if (remapped(port, row)) eraseSlotOf(port);
  row.state = TcpConnectionState::kRetired;
}

}  // namespace

uint32_t tcpClockSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint32_t>(now.tv_sec);
}

uint16_t trackAppSegment(const TcpFourTuple& tuple, uint8_t flags, uint32_t now) {
  uint16_t port = tuple.appPort;
  const PortRow& own = g_rows[port];
  if (!(sameTuple(own, tuple) && carries(own))) {
    port = g_slotsUsed > 0 ? findRemapped(tuple) : 0;
    if (port == 0) return open(tuple, flags, now);
  }
  PortRow& row = g_rows[port];
  const bool newSyn = (flags & (TCP_FLAG_SYN | TCP_FLAG_ACK | TCP_FLAG_RST)) == TCP_FLAG_SYN;
  if (newSyn && row.state == TcpConnectionState::kClosed) {
    retire(port);
    return open(tuple, flags, now);
  }
  note(row, flags, FIN_FROM_APP, now);
  return port;
}

void trackProxySegment(uint16_t proxyPort, uint8_t flags, uint32_t now) {
  PortRow& row = g_rows[proxyPort];
  if (row.state != TcpConnectionState::kFree) note(row, flags, FIN_FROM_PROXY, now);
}

TcpConnectionInfo tcpConnectionInfo(uint16_t proxyPort) {
  const PortRow& row = g_rows[proxyPort];
  return {row.state, {row.appIP, row.dstIP, row.appPort, row.dstPort}, row.since};
}

uint32_t tcpRemappedConnections() {
  return g_slotsUsed;
}

void resetTcpConnections() {
  std::memset(g_rows, 0, sizeof g_rows);
  std::memset(g_slots, 0, sizeof g_slots);
  g_slotsUsed = 0;
  g_sweepCursor = 0;
  g_remapCursor = 0;
}
