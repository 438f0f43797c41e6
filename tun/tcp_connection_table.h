// The connection table behind tun/tcp_connections.h and tun/tcp_connections6.h: one row per
// proxy-side port, and an open-addressing hash of the remapped connections' four-tuples. The
// rules (port choice, lifetimes, sweep, release) are described in tun/tcp_connections.h; this
// file holds them once, over an address family given by a traits type:
//
//   struct Family {
//     using Address = ...;  // copyable, with ==
//     using Tuple = ...;    // aggregate {Address app, Address dst, uint16_t appPort, dstPort}
//     static const Address& app(const Tuple&);
//     static const Address& dst(const Tuple&);
//     static uint32_t hashAddresses(const Address& app, const Address& dst);
//     static void publish(uint16_t proxyPort, const Tuple&);  // into the redirect table
//     static void noPortFree(const Tuple&);                  // log and count
//   };
//
// Each family's .cpp file holds one table in static storage; every call is direct (no
// virtual call, no allocation, no lock, no system call), for the TUN loop's thread alone.
#pragma once

#include <cstdint>
#include <cstring>

#include "tun/tcp_cache.h"
#include "tun/tcp_connections.h"

template <class Family>
class TcpConnectionTable {
 public:
  using Address = typename Family::Address;
  using Tuple = typename Family::Tuple;

  struct Info {
    TcpConnectionState state;
    Tuple tuple;
    uint32_t since;
  };

  // An application's segment with these flags, at now: the proxy-side port of its
  // connection, 0 when no port was free.
  uint16_t trackApp(const Tuple& tuple, uint8_t flags, uint32_t now) {
    uint16_t port = tuple.appPort;
    const PortRow& own = rows_[port];
    if (!(sameTuple(own, tuple) && carries(own))) {
      port = slotsUsed_ > 0 ? findRemapped(tuple) : 0;
      if (port == 0) return open(tuple, flags, now);
    }
    PortRow& row = rows_[port];
    const bool newSyn = (flags & (TCP_FLAG_SYN | TCP_FLAG_ACK | TCP_FLAG_RST)) == TCP_FLAG_SYN;
    if (newSyn && row.state == TcpConnectionState::kClosed) {
      retire(port);
      return open(tuple, flags, now);
    }
    note(row, flags, FIN_FROM_APP, now);
    return port;
  }

  // A segment of the proxy to proxyPort with these flags, at now.
  void trackProxy(uint16_t proxyPort, uint8_t flags, uint32_t now) {
    PortRow& row = rows_[proxyPort];
    if (row.state != TcpConnectionState::kFree) note(row, flags, FIN_FROM_PROXY, now);
  }

  Info info(uint16_t proxyPort) const {
    const PortRow& row = rows_[proxyPort];
    return {row.state, Tuple{row.app, row.dst, row.appPort, row.dstPort}, row.since};
  }

  uint32_t remappedConnections() const { return slotsUsed_; }

  void reset() {
    std::memset(rows_, 0, sizeof rows_);
    std::memset(slots_, 0, sizeof slots_);
    slotsUsed_ = 0;
    sweepCursor_ = 0;
    remapCursor_ = 0;
  }

 private:
  static constexpr uint8_t FIN_FROM_APP = 1;
  static constexpr uint8_t FIN_FROM_PROXY = 2;

  // One row per proxy-side port.
  struct PortRow {
    Address app;
    Address dst;
    uint32_t since;  // last segment; the close for a closed or retired connection
    uint16_t appPort;
    uint16_t dstPort;
    TcpConnectionState state;
    uint8_t fins;
  };

  // The hash of remapped connections: four-tuple -> proxy-side port, linear probing, 0 for
  // an empty slot (port 0 is never handed out). The key of a slot is its port's row.
  static constexpr uint32_t SLOTS = 32768;
  static constexpr uint32_t SLOT_MASK = SLOTS - 1;
  static_assert(TCP_REMAPPED_MAX * 4 <= SLOTS * 3, "the hash stays at most three quarters full");

  // The next candidate of the remap ranges, in turn, so that a port comes back to use as
  // late as it can.
  static constexpr uint32_t HIGH_PORTS = 65536 - TCP_REMAP_HIGH_FIRST;
  static constexpr uint32_t REMAP_PORTS =
      HIGH_PORTS + (TCP_REMAP_LOW_LAST - TCP_REMAP_LOW_FIRST + 1);

  // Bounds of the work one segment may cause.
  static constexpr int REMAP_PROBES = 64;         // candidates tried for a new remapped one
  static constexpr int SWEEP_PER_CONNECTION = 8;  // hash slots looked at per new connection
  static constexpr int SWEEP_WHEN_FULL = 1024;    // once more, when the hash is full

  static bool sameTuple(const PortRow& row, const Tuple& t) {
    return row.appPort == t.appPort && row.dstPort == t.dstPort && row.dst == Family::dst(t) &&
           row.app == Family::app(t);
  }

  // A row that still carries its connection's segments.
  static bool carries(const PortRow& row) {
    return row.state == TcpConnectionState::kSynSent || row.state == TcpConnectionState::kOpen ||
           row.state == TcpConnectionState::kClosed;
  }

  static bool remapped(uint16_t port, const PortRow& row) {
    return row.appPort != port && carries(row);
  }

  // Whether the row's connection has ended and its port may be given again.
  static bool ended(const PortRow& row, uint32_t now) {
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

  static uint32_t hashTuple(const Address& app, uint16_t appPort, const Address& dst,
                            uint16_t dstPort) {
    uint32_t h = Family::hashAddresses(app, dst);
    h ^= ((static_cast<uint32_t>(appPort) << 16) | dstPort) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 13;
    return h;
  }

  static uint32_t home(const Tuple& t) {
    return hashTuple(Family::app(t), t.appPort, Family::dst(t), t.dstPort) & SLOT_MASK;
  }

  uint32_t homeOf(uint16_t port) const {
    const PortRow& r = rows_[port];
    return hashTuple(r.app, r.appPort, r.dst, r.dstPort) & SLOT_MASK;
  }

  // The port of the remapped connection with this four-tuple, or 0.
  uint16_t findRemapped(const Tuple& t) const {
    for (uint32_t i = home(t);; i = (i + 1) & SLOT_MASK) {
      const uint16_t port = slots_[i];
      if (port == 0) return 0;
      if (sameTuple(rows_[port], t) && carries(rows_[port])) return port;
    }
  }

  void insertSlot(uint16_t port) {
    uint32_t i = homeOf(port);
    while (slots_[i] != 0) i = (i + 1) & SLOT_MASK;
    slots_[i] = port;
    ++slotsUsed_;
  }

  // Empties slot i and moves the entries behind it back, so that every entry stays
  // reachable from its home without tombstones.
  void eraseSlotAt(uint32_t i) {
    uint32_t hole = i;
    for (uint32_t j = (i + 1) & SLOT_MASK; slots_[j] != 0; j = (j + 1) & SLOT_MASK) {
      const uint32_t h = homeOf(slots_[j]);
      // The entry at j may fill the hole unless its home lies cyclically in (hole, j].
      const bool stays = hole <= j ? (h > hole && h <= j) : (h > hole || h <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      hole = j;
    }
    slots_[hole] = 0;
    --slotsUsed_;
  }

  void eraseSlotOf(uint16_t port) {
    for (uint32_t i = homeOf(port); slots_[i] != 0; i = (i + 1) & SLOT_MASK) {
      if (slots_[i] == port) {
        eraseSlotAt(i);
        return;
      }
    }
  }

  // Takes back the port of an ended connection.
  void release(uint16_t port) {
    PortRow& row = rows_[port];
    if (remapped(port, row)) eraseSlotOf(port);
    row.state = TcpConnectionState::kFree;
  }

  // Looks at a few slots of the hash and takes back the ports of ended connections, so that
  // the hash does not fill with them.
  void sweep(int slots, uint32_t now) {
    for (int n = 0; n < slots && slotsUsed_ > 0; ++n) {
      const uint32_t i = sweepCursor_ & SLOT_MASK;
      const uint16_t port = slots_[i];
      if (port != 0 && ended(rows_[port], now)) {
        eraseSlotAt(i);  // an entry moved into slot i is looked at next
        rows_[port].state = TcpConnectionState::kFree;
        continue;
      }
      ++sweepCursor_;
    }
  }

  uint16_t nextRemapCandidate() {
    const uint32_t k = remapCursor_;
    remapCursor_ = k + 1 == REMAP_PORTS ? 0 : k + 1;
    return static_cast<uint16_t>(k < HIGH_PORTS ? TCP_REMAP_HIGH_FIRST + k
                                                : TCP_REMAP_LOW_FIRST + (k - HIGH_PORTS));
  }

  // A port for a new connection: its own when that is free, otherwise a remapped one; 0
  // when none is free.
  uint16_t choosePort(const Tuple& t, uint32_t now) {
    if (t.appPort != 0 && ended(rows_[t.appPort], now)) return t.appPort;
    if (slotsUsed_ >= TCP_REMAPPED_MAX) sweep(SWEEP_WHEN_FULL, now);
    if (slotsUsed_ >= TCP_REMAPPED_MAX) return 0;
    for (int n = 0; n < REMAP_PROBES; ++n) {
      const uint16_t port = nextRemapCandidate();
      if (ended(rows_[port], now)) return port;
    }
    return 0;
  }

  uint16_t open(const Tuple& t, uint8_t flags, uint32_t now) {
    sweep(SWEEP_PER_CONNECTION, now);
    const uint16_t port = choosePort(t, now);
    if (port == 0) {
      Family::noPortFree(t);
      return 0;
    }
    release(port);
    PortRow& row = rows_[port];
    row.app = Family::app(t);
    row.dst = Family::dst(t);
    row.appPort = t.appPort;
    row.dstPort = t.dstPort;
    row.since = now;
    row.fins = 0;
    const bool syn = (flags & (TCP_FLAG_SYN | TCP_FLAG_ACK)) == TCP_FLAG_SYN;
    row.state = syn ? TcpConnectionState::kSynSent : TcpConnectionState::kOpen;
    if (port != t.appPort) insertSlot(port);
    Family::publish(port, t);
    return port;
  }

  // The segment's effect on its connection's state.
  static void note(PortRow& row, uint8_t flags, uint8_t finBit, uint32_t now) {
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
    PortRow& row = rows_[port];
    if (remapped(port, row)) eraseSlotOf(port);
    row.state = TcpConnectionState::kRetired;
  }

  PortRow rows_[TCP_CACHE_SIZE];
  uint16_t slots_[SLOTS];
  uint32_t slotsUsed_;
  uint32_t sweepCursor_;
  uint32_t remapCursor_;
};
