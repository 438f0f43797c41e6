// Per-flow traffic figures for the host: for every TCP connection of the redirect and every
// UDP and echo flow of the relay, its protocol, the application's address and port, the
// destination the application wrote, the packets and bytes each way, its start and last
// activity, and for a flow that has ended how it ended. The host pulls them all with one
// call (pullFlowFigures, FlowFigures.pull() in Java): the live flows, and the flows ended
// since the previous pull, each once.
//
// Where the figures live. Each loop owns areas of fixed slots in static storage, made at
// load and never freed, so a pull reaches them whatever runs start and stop:
// - the TUN loop an area per IPv4 and IPv6 TCP connections, TCP_FIGURE_SLOTS slots each,
//   handed to connections from a free stack (the connection's row keeps its slot);
// - the relay an area of RELAY_FIGURE_SLOTS slots indexed as its flow table's pool.
// A flow's figures are written by the thread that owns the flow alone, each write under the
// slot's sequence number (odd while the owner writes): at its start its identity, at each
// packet its counters and last activity (atomic release stores of values that only that
// thread changes: plain loads and stores on x86, ordered stores on ARM; no lock, no
// read-modify-write, no fence), and at its end a copy into the
// loop's ring of ended flows (ENDED_RING_SIZE records, single producer). A bit per slot,
// atomic, says which slots hold a live flow.
//
// What a pull sees. The pull runs on any thread, one at a time (a mutex of the pull side,
// never taken by a loop), and reads nothing but atomics. It first takes the ended flows
// from both rings, then walks the live bits of every area. A record is consistent in this
// sense: it is the flow's state at one instant between two of its packets (the copy is
// taken again when the sequence number moved under it, up to READ_ATTEMPTS times, and the
// flow left to the next pull after that): its identity, start and counters belong to one
// flow, and its packets and bytes agree with each other. The packets counted each way are
// a flow's own order, so a record may hold a request and not yet its answer; and each record
// is of its own instant: a pull is no snapshot of the whole tunnel at once (the records of
// two flows are taken microseconds apart). An ended record holds the flow's figures at its
// end exactly. A flow that ends during a pull is either
// among its live records or among the next pull's ended ones, never both in one pull; a
// flow that starts during a pull may first appear in the next. When a ring is full its
// oldest ended flow is lost to the next end: the pull counts each lost record as
// ERR_FLOW_FIGURES_DROPPED, detail 0. A TCP connection that finds no free slot has no
// figures: ERR_FLOW_FIGURES_DROPPED, detail 1.
//
// Record layout (FLOW_RECORD_SIZE bytes, big-endian, as FlowFigures.java parses it):
//   0  u8   protocol: 6 TCP, 17 UDP, 1 ICMP echo, 58 ICMPv6 echo
//   1  u8   IP version: 4 or 6
//   2  u8   end: FlowEnd, 0 for a live flow
//   3  u8   0
//   4  u16  the application's port (an echo flow's identifier)
//   6  u16  the destination's port (0 for an echo flow)
//   8  16   the application's address; IPv4 in bytes 8..11, then zeros
//   24 16   the destination's address as the application wrote it; IPv4 likewise
//   40 u64  packets from the application
//   48 u64  bytes from the application
//   56 u64  packets to the application
//   64 u64  bytes to the application
//   72 i64  start, milliseconds of CLOCK_MONOTONIC
//   80 i64  last activity, likewise
//   88 u32  the flow's serial number, unique in the process (a live flow keeps it when it ends)
//   92 u16  the proxy-side port of a TCP connection (0 for the relay's flows)
//   94 u16  0
// Bytes are those of whole IP packets as they crossed the TUN device, headers included: for
// TCP the segments as the application and the proxy wrote them; for UDP the datagrams as the
// application sent them (a fragmented one counted once, whole) and the answers as the relay
// wrote them; for echo the requests and replies likewise. The TCP clock is the coarse
// monotonic one (CLOCK_MONOTONIC_COARSE, same base, a few milliseconds of resolution).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr size_t FLOW_RECORD_SIZE = 96;
constexpr uint32_t TCP_FIGURE_SLOTS = 8192;     // live connections with figures, per family
constexpr uint32_t RELAY_FIGURE_SLOTS = 65536;  // the relay's largest cap
constexpr uint32_t ENDED_RING_SIZE = 4096;      // ended flows held per loop between pulls

// How a flow ended.
enum class FlowEnd : uint8_t {
  kLive = 0,
  kFin = 1,         // TCP: a FIN each way
  kReset = 2,       // TCP: a reset either way
  kIdle = 3,        // idle for its timeout (TCP: unanswered, or a day quiet, its port taken back)
  kEvicted = 4,     // UDP, echo: closed for a new flow (table full, or no descriptor left)
  kRunStopped = 5,  // UDP, echo: the relay's run ended
  kFailed = 6,      // UDP, echo: closed after its socket failed
  kClosed = 7,      // ended another way (its table forgotten, in tests)
};

// Who a flow is.
struct FlowIdentity {
  uint8_t protocol = 0;
  uint8_t ipVersion = 4;
  uint16_t appPort = 0;
  uint16_t dstPort = 0;
  uint16_t proxyPort = 0;
  uint8_t app[16] = {};  // network order; IPv4 in the first 4 bytes
  uint8_t dst[16] = {};
};

// IPv4 addresses in host order into an identity.
void setFlowAddresses4(FlowIdentity* id, uint32_t app, uint32_t dst);

// A flow's figures as a pull copies them.
struct FlowRecord {
  FlowIdentity id;
  FlowEnd end = FlowEnd::kLive;
  uint32_t serial = 0;
  uint64_t packetsFromApp = 0;
  uint64_t bytesFromApp = 0;
  uint64_t packetsToApp = 0;
  uint64_t bytesToApp = 0;
  int64_t startMs = 0;
  int64_t lastMs = 0;
};

// The record's FLOW_RECORD_SIZE bytes in the layout above.
void encodeFlowRecord(const FlowRecord& record, unsigned char* out);

// The areas of the loops.
enum class FigureArea { kTcp4, kTcp6, kRelay };

// Whether new flows get figures (on by default). A flow keeps what it had at its start: one
// started while they were off is left without them to its end. Any thread.
void setFlowFiguresEnabled(bool on);
bool flowFiguresEnabled();

// The owner's side, on the thread of the loop that owns the area. No call allocates, locks
// or makes a system call.
//
// A free slot of a TCP area for a new flow, started: its index, or -1 when figures are off
// or no slot is free (counted, ERR_FLOW_FIGURES_DROPPED detail 1).
int32_t startFlowFigures(FigureArea area, const FlowIdentity& id, int64_t nowMs);
// Starts the flow's figures in the given slot of the relay's area (false when figures are
// off). The slot must not hold a live flow.
bool startFlowFiguresAt(FigureArea area, uint32_t slot, const FlowIdentity& id, int64_t nowMs);
// A packet of bytes, from or to the application, at nowMs; nothing for a slot without a
// live flow.
void countFromApp(FigureArea area, uint32_t slot, uint32_t bytes, int64_t nowMs);
void countToApp(FigureArea area, uint32_t slot, uint32_t bytes, int64_t nowMs);
// Ends the slot's flow: its record goes to the loop's ring with how it ended, and a TCP
// area's slot back to its free stack. Nothing for a slot without a live flow, so the first
// of several calls for one end names it.
void endFlowFigures(FigureArea area, uint32_t slot, FlowEnd end);
// Forgets every live flow of the area, with no record (tests, fuzz targets; never while its
// loop runs).
void forgetFlowFigures(FigureArea area);

// The figures of one area as a family of the TCP connection table takes them (its traits
// derive from this with their area).
template <FigureArea area>
struct FigureAreaOf {
  static void countFromApp(uint32_t slot, uint32_t bytes, int64_t nowMs) {
    ::countFromApp(area, slot, bytes, nowMs);
  }
  static void countToApp(uint32_t slot, uint32_t bytes, int64_t nowMs) {
    ::countToApp(area, slot, bytes, nowMs);
  }
  static void endFigures(uint32_t slot, FlowEnd how) { endFlowFigures(area, slot, how); }
  static void forgetFigures() { forgetFlowFigures(area); }
};

// The pull, on any thread: the records of the flows ended since the previous pull, then
// those of the live flows, FLOW_RECORD_SIZE bytes each, into a buffer that the caller frees
// with std::free. The number of records in *count; null (and 0) when no memory could be had,
// in which case the ended flows stay for the next pull.
unsigned char* pullFlowFigures(size_t* count);
