// The connection table behind tun/tcp_connections.h and tun/tcp_connections6.h: one row per
// proxy-side port, a bitmap of the rows in use, and an open-addressing hash of the remapped
// connections' four-tuples. The rules (port choice, lifetimes, sweep, release) are described
// in tun/tcp_connections.h, their constants stand in tun/tcp_connection_rules.h; this file
// holds them once, over an address family given by a traits type:
//
//   struct Family {
//     using Address = ...;  // copyable, trivially, with ==
//     using Tuple = ...;    // aggregate {Address app, Address dst, uint16_t appPort, dstPort}
//     static const Address& app(const Tuple&);
//     static const Address& dst(const Tuple&);
//     static void publish(uint16_t proxyPort, const Tuple&);  // into the redirect table
//     static void noPortFree(const Tuple&);                  // log and count
//     // The connection's figures (flows/flow_figures.h): a slot started for it, or -1;
//     // a packet each way; its end; every slot forgotten.
//     static int32_t startFigures(uint16_t proxyPort, const Tuple&, int64_t nowMs);
//     static void countFromApp(uint32_t slot, uint32_t bytes, int64_t nowMs);
//     static void countToApp(uint32_t slot, uint32_t bytes, int64_t nowMs);
//     static void endFigures(uint32_t slot, FlowEnd);
//     static void forgetFigures();
//   };
//
// A connection's figures start at its first segment counted (countApp, right after the
// trackApp of its first segment) and end with it: at its close (both FINs, a reset) or when
// its row is taken back after its timeout. The segments of a closed connection that follow
// its close (the last ACK, a FIN sent again) are not counted.
//
// The hash is keyed: SipHash-1-3 of the four-tuple under the process's secret
// (tun/tcp_tuple_hash.h), so where a four-tuple lands cannot be known outside the process.
// Even so, every call does a bounded amount of work: a four-tuple lives within
// TCP_HASH_PROBES slots of its home, so a look-up or an insert looks at no more slots than
// that; an erase leaves a tombstone (and empties the tombstones before an empty slot, as
// many), and the sweeps look at a fixed number of slots and rows. The work is counted, for
// tests, in slots, rows and bitmap words looked at.
//
// Each family's .cpp file holds one table in static storage, all zero at load (the key is
// taken on first use); every call is direct (no virtual call, no allocation, no lock, no
// system call but the key's first), for the TUN loop's thread alone.
#pragma once

#include <cstdint>
#include <cstring>

#include "flows/flow_figures.h"
#include "tun/tcp_connection_rules.h"
#include "tun/tcp_tuple_hash.h"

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
  // connection; 0 when no port was free, or for a reset of no known connection.
  uint16_t trackApp(const Tuple& tuple, uint8_t flags, uint32_t now) {
    uint16_t port = tuple.appPort;
    const PortRow& own = m_rows[port];
    if (!(sameTuple(own, tuple) && carries(own))) {
      port = m_slotsUsed > 0 ? findRemapped(tuple) : 0;
      if (port == 0) return open(tuple, flags, now);
    }
    PortRow& row = m_rows[port];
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
    PortRow& row = m_rows[proxyPort];
    if (row.state != TcpConnectionState::kFree) note(row, flags, FIN_FROM_PROXY, now);
  }

  // An application's segment of bytes at nowMs, counted in the figures of the connection
  // that proxyPort carries (trackApp's answer for tuple), started at its first.
  void countApp(uint16_t proxyPort, const Tuple& tuple, uint32_t bytes, int64_t nowMs) {
    PortRow& row = m_rows[proxyPort];
    if (row.figures == FIGURES_UNSET) {
      const int32_t slot = Family::startFigures(proxyPort, tuple, nowMs);
      row.figures = slot < 0 ? FIGURES_NONE : static_cast<uint16_t>(slot + 1);
    }
    if (row.figures == FIGURES_NONE) return;
    Family::countFromApp(row.figures - 1u, bytes, nowMs);
    endIfClosed(row);
  }

  // A segment of the proxy to proxyPort, likewise, after trackProxy.
  void countProxy(uint16_t proxyPort, uint32_t bytes, int64_t nowMs) {
    PortRow& row = m_rows[proxyPort];
    if (row.figures == FIGURES_UNSET || row.figures == FIGURES_NONE) return;
    Family::countToApp(row.figures - 1u, bytes, nowMs);
    endIfClosed(row);
  }

  Info info(uint16_t proxyPort) const {
    const PortRow& row = m_rows[proxyPort];
    return {row.state, Tuple{row.app, row.dst, row.appPort, row.dstPort}, row.since};
  }

  uint32_t remappedConnections() const { return m_slotsUsed; }

  uint64_t work() const { return m_work; }

  // The home slot of a four-tuple under the table's key.
  uint32_t home(const Tuple& t) { return hashOf(t) & SLOT_MASK; }

  void reset() {
    Family::forgetFigures();
    std::memset(m_rows, 0, sizeof m_rows);
    std::memset(m_slots, 0, sizeof m_slots);
    std::memset(m_held, 0, sizeof m_held);
    m_slotsUsed = 0;
    m_sweepCursor = 0;
    m_rowCursor = 0;
    m_remapCursor = 0;
  }

  // Forgets every connection and hashes under this key from now on.
  void rekey(const TcpHashKey& key) {
    reset();
    m_key = key;
    m_keyed = true;
  }

 private:
  static constexpr uint8_t FIN_FROM_APP = 1;
  static constexpr uint8_t FIN_FROM_PROXY = 2;
  // PortRow::figures: none started yet (a row just opened), none to count (figures off, no
  // slot, the connection closed); otherwise its slot + 1.
  static constexpr uint16_t FIGURES_UNSET = 0;
  static constexpr uint16_t FIGURES_NONE = 0xFFFF;
  static_assert(TCP_FIGURE_SLOTS < FIGURES_NONE, "a slot + 1 fits beside the marks");

  // One row per proxy-side port.
  struct PortRow {
    Address app;
    Address dst;
    uint32_t since;  // last segment; the close for a closed or retired connection
    uint16_t appPort;
    uint16_t dstPort;
    TcpConnectionState state;
    uint8_t fins;
    uint16_t figures;  // FIGURES_UNSET, FIGURES_NONE, or the figures' slot + 1
  };

  // The hash of remapped connections: four-tuple -> proxy-side port, linear probing within
  // TCP_HASH_PROBES slots of the home. A slot holds the port in its low 16 bits (port 0 is
  // never handed out) and 16 more bits of the four-tuple's hash above them, so that a probe
  // reads the port's row only when these match. The key of a slot is its port's row.
  static constexpr uint32_t SLOTS = 65536;
  static constexpr uint32_t SLOT_MASK = SLOTS - 1;
  static constexpr uint32_t EMPTY = 0;
  static constexpr uint32_t TOMBSTONE = 0xFFFF0000u;  // port 0: a slot that was taken
  static_assert(TCP_REMAPPED_MAX * 8 <= SLOTS * 3,
                "the hash stays at most three eighths full, so that a four-tuple finds a "
                "slot within TCP_HASH_PROBES of its home but once in billions");

  // The remap ranges, each searched from the cursor on, so that a port comes back to use
  // as late as it can.
  struct Range {
    uint32_t first, last;
  };
  static constexpr Range HIGH{TCP_REMAP_HIGH_FIRST, 65535};
  static constexpr Range LOW{TCP_REMAP_LOW_FIRST, TCP_REMAP_LOW_LAST};
  static constexpr uint32_t HIGH_PORTS = HIGH.last - HIGH.first + 1;
  static constexpr uint32_t REMAP_PORTS = HIGH_PORTS + (LOW.last - LOW.first + 1);
  static constexpr uint32_t WORDS = TCP_PORTS / 64;

  // Bounds of the work one segment may cause.
  static constexpr uint32_t SWEEP_PER_CONNECTION = 16;  // hash slots per new connection
  static constexpr uint32_t ROWS_PER_CONNECTION = 4;    // rows of the remap ranges, likewise
  static constexpr uint32_t SWEEP_WHEN_SHORT = 1024;    // each once more, when none is left
  static constexpr uint64_t ERASE_WORK = 2 * TCP_HASH_PROBES;
  static constexpr uint64_t SCAN_WORK = WORDS + 3;
  static constexpr uint64_t SLOT_SWEEP_WORK = 1 + TCP_HASH_PROBES;  // a slot, its erase
  // A look-up, a retire, both sweeps of a new connection, both again with both scans of the
  // bitmap when no port is left, the release of the chosen port and its insert.
  static constexpr uint64_t WORST_WORK =
      TCP_HASH_PROBES + ERASE_WORK + (SWEEP_PER_CONNECTION + SWEEP_WHEN_SHORT) * SLOT_SWEEP_WORK +
      ROWS_PER_CONNECTION + SWEEP_WHEN_SHORT + 2 * SCAN_WORK + ERASE_WORK + TCP_HASH_PROBES;
  static_assert(WORST_WORK <= TCP_MOST_WORK_PER_SEGMENT, "the bound stated to callers holds");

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

  const TcpHashKey& key() {
    if (!m_keyed) {
      m_key = tcpProcessHashKey();
      m_keyed = true;
    }
    return m_key;
  }

  uint64_t hashOf(const Address& app, uint16_t appPort, const Address& dst, uint16_t dstPort) {
    unsigned char in[2 * sizeof(Address) + 4];
    std::memcpy(in, &app, sizeof app);
    std::memcpy(in + sizeof app, &dst, sizeof dst);
    unsigned char* ports = in + 2 * sizeof(Address);
    ports[0] = static_cast<unsigned char>(appPort >> 8);
    ports[1] = static_cast<unsigned char>(appPort);
    ports[2] = static_cast<unsigned char>(dstPort >> 8);
    ports[3] = static_cast<unsigned char>(dstPort);
    return sipHash13(key(), in, sizeof in);
  }

  uint64_t hashOf(const Tuple& t) {
    return hashOf(Family::app(t), t.appPort, Family::dst(t), t.dstPort);
  }

  uint64_t hashOfRow(uint16_t port) {
    const PortRow& r = m_rows[port];
    return hashOf(r.app, r.appPort, r.dst, r.dstPort);
  }

  static uint16_t portIn(uint32_t slot) { return static_cast<uint16_t>(slot); }
  static uint32_t tagOf(uint64_t hash) { return static_cast<uint32_t>(hash) & ~SLOT_MASK; }

  // The port of the remapped connection with this four-tuple, or 0.
  uint16_t findRemapped(const Tuple& t) {
    const uint64_t h = hashOf(t);
    const uint32_t home = static_cast<uint32_t>(h) & SLOT_MASK;
    for (uint32_t n = 0; n < TCP_HASH_PROBES; ++n) {
      ++m_work;
      const uint32_t slot = m_slots[(home + n) & SLOT_MASK];
      if (slot == EMPTY) return 0;
      const uint16_t port = portIn(slot);
      if (port != 0 && (slot & ~SLOT_MASK) == tagOf(h) && sameTuple(m_rows[port], t) &&
          carries(m_rows[port]))
        return port;
    }
    return 0;
  }

  // False when the TCP_HASH_PROBES slots from the home are all taken.
  bool insertSlot(uint16_t port) {
    const uint64_t h = hashOfRow(port);
    const uint32_t home = static_cast<uint32_t>(h) & SLOT_MASK;
    for (uint32_t n = 0; n < TCP_HASH_PROBES; ++n) {
      ++m_work;
      uint32_t& slot = m_slots[(home + n) & SLOT_MASK];
      if (portIn(slot) != 0) continue;
      slot = tagOf(h) | port;
      ++m_slotsUsed;
      return true;
    }
    return false;
  }

  // Leaves a tombstone in slot i. The tombstones just before an empty slot lie on no
  // four-tuple's way from its home (a way has no empty slot), so they become empty, up to
  // TCP_HASH_PROBES of them.
  void eraseSlotAt(uint32_t i) {
    m_slots[i] = TOMBSTONE;
    --m_slotsUsed;
    if (m_slots[(i + 1) & SLOT_MASK] != EMPTY) return;
    for (uint32_t n = 0, j = i; n < TCP_HASH_PROBES && m_slots[j] == TOMBSTONE;
         ++n, j = (j - 1) & SLOT_MASK) {
      ++m_work;
      m_slots[j] = EMPTY;
    }
  }

  void eraseSlotOf(uint16_t port) {
    const uint32_t home = static_cast<uint32_t>(hashOfRow(port)) & SLOT_MASK;
    for (uint32_t n = 0; n < TCP_HASH_PROBES; ++n) {
      ++m_work;
      const uint32_t i = (home + n) & SLOT_MASK;
      if (m_slots[i] == EMPTY) return;
      if (portIn(m_slots[i]) == port) {
        eraseSlotAt(i);
        return;
      }
    }
  }

  void markHeld(uint16_t port) { m_held[port >> 6] |= uint64_t{1} << (port & 63); }

  // The end of the row's figures, if it has any running.
  static void endFigures(PortRow& row, FlowEnd how) {
    if (row.figures != FIGURES_UNSET && row.figures != FIGURES_NONE)
      Family::endFigures(row.figures - 1u, how);
    row.figures = FIGURES_NONE;
  }

  // A connection that the segment just counted closed ends with it: both FINs, or a reset.
  static void endIfClosed(PortRow& row) {
    if (row.state != TcpConnectionState::kClosed) return;
    endFigures(row, row.fins == (FIN_FROM_APP | FIN_FROM_PROXY) ? FlowEnd::kFin : FlowEnd::kReset);
  }

  void markFree(uint16_t port) {
    // A connection that had not closed ends here: its timeout passed, its port is taken back.
    endFigures(m_rows[port], FlowEnd::kIdle);
    m_rows[port].figures = FIGURES_UNSET;
    m_rows[port].state = TcpConnectionState::kFree;
    m_held[port >> 6] &= ~(uint64_t{1} << (port & 63));
  }

  // Takes back the port of an ended connection.
  void release(uint16_t port) {
    if (remapped(port, m_rows[port])) eraseSlotOf(port);
    markFree(port);
  }

  // Looks at a few slots of the hash and takes back the ports of ended connections, so that
  // the hash does not fill with them.
  void sweepSlots(uint32_t slots, uint32_t now) {
    for (uint32_t n = 0; n < slots && m_slotsUsed > 0; ++n) {
      ++m_work;
      const uint32_t i = m_sweepCursor++ & SLOT_MASK;
      const uint16_t port = portIn(m_slots[i]);
      if (port != 0 && ended(m_rows[port], now)) {
        eraseSlotAt(i);
        markFree(port);
      }
    }
  }

  // Looks at a few rows of the remap ranges and takes back those of ended connections that
  // the hash does not hold (a connection that kept its port there, a retired one), so that
  // the bitmap shows their ports free.
  void sweepRows(uint32_t rows, uint32_t now) {
    for (uint32_t n = 0; n < rows; ++n) {
      ++m_work;
      const uint32_t k = m_rowCursor;
      m_rowCursor = k + 1 == REMAP_PORTS ? 0 : k + 1;
      const uint16_t port =
          static_cast<uint16_t>(k < HIGH_PORTS ? HIGH.first + k : LOW.first + (k - HIGH_PORTS));
      const PortRow& row = m_rows[port];
      if (row.state != TcpConnectionState::kFree && !remapped(port, row) && ended(row, now))
        markFree(port);
    }
  }
  // The first port in [from, last] whose row is free, or 0: a word of the bitmap at a time.
  uint16_t firstFree(uint32_t from, uint32_t last) {
    for (uint32_t w = from >> 6; w <= last >> 6; ++w) {
      ++m_work;
      uint64_t free = ~m_held[w];
      if (w == from >> 6) free &= ~uint64_t{0} << (from & 63);
      if (w == last >> 6) free &= ~uint64_t{0} >> (63 - (last & 63));
      if (free != 0) return static_cast<uint16_t>(w * 64 + __builtin_ctzll(free));
    }
    return 0;
  }

  // The next free port of the remap ranges from the cursor on, 0 when none is free.
  uint16_t nextFreeRemapPort() {
    const uint32_t cursor = m_remapCursor < LOW.first ? HIGH.first : m_remapCursor;
    const bool high = cursor >= HIGH.first;
    const Range mine = high ? HIGH : LOW;
    const Range other = high ? LOW : HIGH;
    uint16_t port = firstFree(cursor, mine.last);
    if (port == 0) port = firstFree(other.first, other.last);
    if (port == 0 && cursor > mine.first) port = firstFree(mine.first, cursor - 1);
    if (port == HIGH.last) {
      m_remapCursor = LOW.first;
    } else if (port == LOW.last) {
      m_remapCursor = HIGH.first;
    } else if (port != 0) {
      m_remapCursor = port + 1u;
    }
    return port;
  }

  // A port for a new connection: its own when that is free, otherwise a remapped one; 0
  // when none is free.
  uint16_t choosePort(const Tuple& t, uint32_t now) {
    if (t.appPort != 0 && ended(m_rows[t.appPort], now)) return t.appPort;
    if (m_slotsUsed >= TCP_REMAPPED_MAX) sweepSlots(SWEEP_WHEN_SHORT, now);
    if (m_slotsUsed >= TCP_REMAPPED_MAX) return 0;
    uint16_t port = nextFreeRemapPort();
    if (port == 0) {
      sweepRows(SWEEP_WHEN_SHORT, now);
      port = nextFreeRemapPort();
    }
    return port;
  }

  uint16_t open(const Tuple& t, uint8_t flags, uint32_t now) {
    // A reset of a connection that the table does not know has nothing to end, and a row
    // for it would wait for an answer that never comes.
    if (flags & TCP_FLAG_RST) return 0;
    sweepSlots(SWEEP_PER_CONNECTION, now);
    sweepRows(ROWS_PER_CONNECTION, now);
    const uint16_t port = choosePort(t, now);
    if (port == 0) {
      Family::noPortFree(t);
      return 0;
    }
    release(port);
    PortRow& row = m_rows[port];
    row.app = Family::app(t);
    row.dst = Family::dst(t);
    row.appPort = t.appPort;
    row.dstPort = t.dstPort;
    row.since = now;
    row.fins = 0;
    row.figures = FIGURES_UNSET;
    // Whatever its first segment, the connection waits for the proxy's answer.
    row.state = TcpConnectionState::kSynSent;
    if (port != t.appPort && !insertSlot(port)) {
      markFree(port);
      Family::noPortFree(t);
      return 0;
    }
    markHeld(port);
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
    PortRow& row = m_rows[port];
    if (remapped(port, row)) eraseSlotOf(port);
    row.state = TcpConnectionState::kRetired;
  }

  PortRow m_rows[TCP_PORTS];
  uint32_t m_slots[SLOTS];
  uint64_t m_held[WORDS];  // a bit per row whose state is not kFree
  uint32_t m_slotsUsed;
  uint32_t m_sweepCursor;
  uint32_t m_rowCursor;
  uint32_t m_remapCursor;
  uint64_t m_work;
  TcpHashKey m_key;
  bool m_keyed;
};
