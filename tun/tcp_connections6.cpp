#include "tun/tcp_connections6.h"

#include <cstring>

#include "errors/error_storage.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "tun/tcp_cache.h"
#include "tun/tcp_cache6.h"
#include "tun/tun_log.h"

namespace {

constexpr uint8_t FIN_FROM_APP = 1;
constexpr uint8_t FIN_FROM_PROXY = 2;

struct PortRow {
  Ipv6Address app;
  Ipv6Address dst;
  uint32_t since;
  uint16_t appPort;
  uint16_t dstPort;
  TcpConnectionState state;
  uint8_t fins;
};

PortRow g_rows[TCP_CACHE_SIZE];

// Remapped connections: four-tuple -> proxy-side port, linear probing, 0 for an empty slot;
// the key of a slot is its port's row. Deletion moves entries back (no tombstones).
constexpr uint32_t SLOTS = 32768;
constexpr uint32_t SLOT_MASK = SLOTS - 1;
static_assert(TCP_REMAPPED_MAX * 4 <= SLOTS * 3, "the hash stays at most three quarters full");
uint16_t g_slots[SLOTS];
uint32_t g_slotsUsed = 0;
uint32_t g_sweepCursor = 0;

constexpr uint32_t HIGH_PORTS = 65536 - TCP_REMAP_HIGH_FIRST;
constexpr uint32_t REMAP_PORTS = HIGH_PORTS + (TCP_REMAP_LOW_LAST - TCP_REMAP_LOW_FIRST + 1);
uint32_t g_remapCursor = 0;

constexpr int REMAP_PROBES = 64;
constexpr int SWEEP_PER_CONNECTION = 8;
constexpr int SWEEP_WHEN_FULL = 1024;

bool sameTuple(const PortRow& row, const Tcp6FourTuple& t) {
  return row.appPort == t.appPort && row.dstPort == t.dstPort && row.dst == t.dst &&
         row.app == t.app;
}

bool carries(const PortRow& row) {
  return row.state == TcpConnectionState::kSynSent || row.state == TcpConnectionState::kOpen ||
         row.state == TcpConnectionState::kClosed;
}

bool remapped(uint16_t port, const PortRow& row) {
  return row.appPort != port && carries(row);
}

bool ended(const PortRow& row, uint32_t now) {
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

uint32_t mixAddress(uint32_t h, const Ipv6Address& a) {
  for (unsigned i = 0; i < IPV6_ADDRESS_SIZE; i += 4) {
    uint32_t w;
    std::memcpy(&w, a.bytes + i, sizeof w);
    h = (h ^ w) * 0x9E3779B1u;
  }
  return h;
}

uint32_t hashTuple(const Ipv6Address& app, uint16_t appPort, const Ipv6Address& dst,
                   uint16_t dstPort) {
  uint32_t h = mixAddress(mixAddress(0x811C9DC5u, app), dst);
  h ^= ((static_cast<uint32_t>(appPort) << 16) | dstPort) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 13;
  return h;
}

uint32_t home(const Tcp6FourTuple& t) {
  return hashTuple(t.app, t.appPort, t.dst, t.dstPort) & SLOT_MASK;
}

uint32_t homeOf(uint16_t port) {
  const PortRow& r = g_rows[port];
  return hashTuple(r.app, r.appPort, r.dst, r.dstPort) & SLOT_MASK;
}

uint16_t findRemapped(const Tcp6FourTuple& t) {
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

void eraseSlotAt(uint32_t i) {
  uint32_t hole = i;
  for (uint32_t j = (i + 1) & SLOT_MASK; g_slots[j] != 0; j = (j + 1) & SLOT_MASK) {
    const uint32_t h = homeOf(g_slots[j]);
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

void release(uint16_t port) {
  PortRow& row = g_rows[port];
  if (remapped(port, row)) eraseSlotOf(port);
  row.state = TcpConnectionState::kFree;
}

void sweep(int slots, uint32_t now) {
  for (int n = 0; n < slots && g_slotsUsed > 0; ++n) {
    const uint32_t i = g_sweepCursor & SLOT_MASK;
    const uint16_t port = g_slots[i];
    if (port != 0 && ended(g_rows[port], now)) {
      eraseSlotAt(i);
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

void noPortFree(const Tcp6FourTuple& t) {
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TUN_TAG,
                  "No proxy-side port free for the IPv6 connection from port %u to port %u",
                  t.appPort, t.dstPort);
  ErrorStorage::incrementCounter(ErrorStorage::ERR_TCP_NO_PROXY_PORT, 6);
}

uint16_t choosePort(const Tcp6FourTuple& t, uint32_t now) {
  if (t.appPort != 0 && ended(g_rows[t.appPort], now)) return t.appPort;
  if (g_slotsUsed >= TCP_REMAPPED_MAX) sweep(SWEEP_WHEN_FULL, now);
  if (g_slotsUsed >= TCP_REMAPPED_MAX) return 0;
  for (int n = 0; n < REMAP_PROBES; ++n) {
    const uint16_t port = nextRemapCandidate();
    if (ended(g_rows[port], now)) return port;
  }
  return 0;
}

uint16_t open(const Tcp6FourTuple& t, uint8_t flags, uint32_t now) {
  sweep(SWEEP_PER_CONNECTION, now);
  const uint16_t port = choosePort(t, now);
  if (port == 0) {
    noPortFree(t);
    return 0;
  }
  release(port);
  PortRow& row = g_rows[port];
  row.app = t.app;
  row.dst = t.dst;
  row.appPort = t.appPort;
  row.dstPort = t.dstPort;
  row.since = now;
  row.fins = 0;
  const bool syn = (flags & (TCP_FLAG_SYN | TCP_FLAG_ACK)) == TCP_FLAG_SYN;
  row.state = syn ? TcpConnectionState::kSynSent : TcpConnectionState::kOpen;
  if (port != t.appPort) insertSlot(port);
  publishConnection6(port, Tcp6CacheEntry{t.dst, t.dstPort, t.appPort});
  return port;
}

void note(PortRow& row, uint8_t flags, uint8_t finBit, uint32_t now) {
  if (row.state == TcpConnectionState::kClosed || row.state == TcpConnectionState::kRetired) {
    if (flags & TCP_FLAG_RST) row.since = now;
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

void retire(uint16_t port) {
  PortRow& row = g_rows[port];
  if (remapped(port, row)) eraseSlotOf(port);
  row.state = TcpConnectionState::kRetired;
}

}  // namespace

uint16_t trackAppSegment6(const Tcp6FourTuple& tuple, uint8_t flags, uint32_t now) {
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

void trackProxySegment6(uint16_t proxyPort, uint8_t flags, uint32_t now) {
  PortRow& row = g_rows[proxyPort];
  if (row.state != TcpConnectionState::kFree) note(row, flags, FIN_FROM_PROXY, now);
}

Tcp6ConnectionInfo tcp6ConnectionInfo(uint16_t proxyPort) {
  const PortRow& row = g_rows[proxyPort];
  return {row.state, {row.app, row.dst, row.appPort, row.dstPort}, row.since};
}

uint32_t tcp6RemappedConnections() {
  return g_slotsUsed;
}

void resetTcp6Connections() {
  std::memset(g_rows, 0, sizeof g_rows);
  std::memset(g_slots, 0, sizeof g_slots);
  g_slotsUsed = 0;
  g_sweepCursor = 0;
  g_remapCursor = 0;
}
