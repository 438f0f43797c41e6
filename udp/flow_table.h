// The relay's table of flows, one record per key of the packets that the applications send
// into the tunnel, of UDP and of ICMP echo alike: a UDP flow's key is its protocol (17) and
// four-tuple, an ICMP echo flow's its protocol (1), the application's and the destination's
// addresses, the application's echo identifier in srcPort and 0 in dstPort (protocol 58 for an
// ICMPv6 echo flow). All kinds share the pool, the cap and the eviction and idle rules. Log lines
// go out with the tag
// "[NDK] UdpHookHandler".
//
// A UDP flow over IPv6 is keyed by its IPv6 four-tuple. Its record holds a digest of each
// address in srcIP and dstIP, and the addresses themselves lie in a side table of
// FlowAddresses6 indexed as the pool, made at a run's first IPv6 flow: a run of IPv4 flows
// alone pays nothing for IPv6.
//
// The records come from a pool made at a run's first flow and sized to the cap of
// currentRelayLimits(); no datagram allocates after that. A hash on the key finds a
// flow in O(1), seeded from the kernel's random source for each table, every word of the key
// mixed in through a full finalizer, so that no app can aim its keys at one bucket; one doubly
// linked list orders the flows by last activity, most recent first, so touching a flow and
// evicting the least recently active one are O(1) too.
//
// Each flow is of one of two kinds (udp/udp_config.h): short-lived (DNS: UDP to port 53,
// whether redirected or not; ICMP and ICMPv6 echo), closed after the short idle timeout, or
// long-lived (every other UDP flow), closed after the host's idle timeout. A second doubly
// linked list per kind orders the flows of that kind by activity too: within a kind the least
// recently active flow is the first to expire, so the next idle deadline is the earlier of
// the two kinds' oldest flows', found in O(1), and a collection touches the expired flows
// alone.
//
// A UDP flow's socket is its app endpoint's (udp/app_endpoint.h), shared with every other flow
// of the same application address and port, but for a redirected DNS query's, which is the
// flow's own, as is every echo flow's. The cap counts flows, one per key: the sockets are at
// most as many, one per app endpoint with a live flow, plus one per echo and redirected flow.
//
// Relay thread only: the table, its records and their sockets are touched by no other
// thread, so nothing here locks. The table owns its records; each record owns its socket or
// a hold on its endpoint's. A remover lets go of the socket with closeFlowSocket before it
// calls deleteCacheEntry.
#pragma once

#include <cstdint>

#include "packet/packet6.h"
#include "udp/app_endpoint.h"

class Packet;
struct RelayLimits;

struct UDPCacheEntry {
  UDPCacheEntry* nextEntry;     // the next less recently active flow; null in the oldest
  UDPCacheEntry* prevEntry;     // the next more recently active flow; null in the newest
  UDPCacheEntry* nextInBucket;  // the next flow of the same hash bucket
  int socketFd;                 // -1 until the forwarding has made and protected the socket
                                // or has had the endpoint's; then the endpoint's while it holds it
  uint32_t srcIP;               // the four-tuple as the application wrote it, host order;
  uint32_t dstIP;               // for IPv6, digests of the addresses in flowAddresses6
  uint16_t srcPort;             // for ICMP echo, the application's identifier
  uint16_t dstPort;             // for ICMP echo, 0
  uint8_t protocol;             // 17 for UDP, 1 for ICMP echo, 58 for ICMPv6 echo
  uint8_t ipVersion;            // 4, or 6 for a UDP flow over IPv6
  uint8_t kind;                 // a FlowKind, fixed by the key
  SentOptions sent;             // of a socket of its own; else the endpoint's say
  int64_t lastActivity;         // udpNowMs() of the last datagram or answer
  UDPCacheEntry* nextOfKind;    // the next less recently active flow of the same kind
  UDPCacheEntry* prevOfKind;    // the next more recently active flow of the same kind
  AppEndpoint* endpoint;        // the endpoint whose socket the flow holds; null for its own
};

// A flow's kind, by its key: it sets the flow's idle timeout.
enum FlowKind : uint8_t {
  FLOW_LONG_LIVED = 0,   // UDP but DNS: the host's idle timeout
  FLOW_SHORT_LIVED = 1,  // DNS (UDP to DNS_PORT) and echo: the short idle timeout
};
constexpr int FLOW_KINDS = 2;

// The addresses of an IPv6 flow, as the application wrote them.
struct FlowAddresses6 {
  Ipv6Address src;
  Ipv6Address dst;
};

// The table of one run (udp/relay_run.h); all null or zero until the run's first flow. The
// operations below act on the live run's.
struct FlowTableState {
  static constexpr int SEEDS = 4;

  UDPCacheEntry* newest = nullptr;  // the head of the activity list; null when empty
  int32_t count = 0;                // the number of flows; read by log lines and tests
  UDPCacheEntry* pool = nullptr;    // capacity records, one allocation
  UDPCacheEntry** buckets = nullptr;
  uint32_t bucketMask = 0;
  int capacity = 0;                   // the cap of the limits that made the table
  UDPCacheEntry* freeList = nullptr;  // linked through nextEntry
  UDPCacheEntry* oldest = nullptr;    // the tail of the activity list
  // The activity list of each kind, through nextOfKind and prevOfKind, and its timeout.
  UDPCacheEntry* newestOfKind[FLOW_KINDS] = {};
  UDPCacheEntry* oldestOfKind[FLOW_KINDS] = {};
  // By FlowKind; that of long-lived flows is also the probes' period.
  int64_t kindTimeoutMs[FLOW_KINDS] = {};
  int64_t lastProbe = 0;
  bool probed = false;         // whether lastProbe holds a probe's time
  uint32_t seeds[SEEDS] = {};  // of the bucket hash's words, and of the IPv6 digests
  // The addresses of the IPv6 flows, capacity pairs indexed as the pool, made at the first
  // IPv6 flow: a table of IPv4 flows alone never has them.
  FlowAddresses6* addresses6 = nullptr;
};

// The most recently active flow of the live run, the head of the activity list; null when
// the table is empty.
UDPCacheEntry* newestFlow();
// The number of flows of the live run; read by log lines and tests.
int32_t flowCount();

// Milliseconds of the monotonic clock, the time base of lastActivity and of every deadline.
int64_t udpNowMs();

// The flow of packet's key, touched (made the most recently active); a new record (socketFd
// -1) when there is none. packet is a validated UDP datagram or a parsed ICMP echo request
// (icmp/icmp_echo.h, protocol 1, whose identifier becomes srcPort and 0 dstPort). When the
// table is full, the least recently active flow is closed and evicted for it (logged, counted as
// ERR_UDP_FLOW_EVICTED, detail 0). Null when the pool cannot be made (logged and counted as
// ERR_UDP_FLOW_ALLOC). O(1).
UDPCacheEntry* addOrRetrieveEntry(Packet& packet);

// The same for a validated IPv6 UDP datagram, keyed by its IPv6 four-tuple, or a parsed
// ICMPv6 echo request (icmp/icmp_echo.h, protocol 58, its identifier in srcPort, dstPort 0). The
// run's first IPv6 flow makes the side table of addresses for the whole cap; null, logged and
// counted as ERR_UDP_FLOW_ALLOC, when it cannot be had.
UDPCacheEntry* addOrRetrieveEntry(Packet6& packet);

// The UDP flow from the application's address and port to the destination's, as the
// application wrote them (host order), without touching it; null when there is none. The
// relay finds an answer's flow by the app endpoint it came to and its sender. O(1).
UDPCacheEntry* findUdpFlow(uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort);
UDPCacheEntry* findUdpFlow6(const Ipv6Address& src, uint16_t srcPort, const Ipv6Address& dst,
                            uint16_t dstPort);

// The app endpoint of a UDP flow's application address and port, made when there is none
// (udp/app_endpoint.h); null when none can be had.
AppEndpoint* appEndpointOf(const UDPCacheEntry& flow);

// Makes flow hold endpoint's socket, which endpoint has.
void holdEndpointSocket(UDPCacheEntry* flow, AppEndpoint* endpoint);

// The flow of packet's key (as addOrRetrieveEntry takes it), untouched; null when there is
// none. O(1).
UDPCacheEntry* findEntry(Packet& packet);
UDPCacheEntry* findEntry(Packet6& packet);

// Whether packet belongs to flow: its key is the flow's. O(1).
bool flowHolds(const UDPCacheEntry& flow, const Packet& packet);
bool flowHolds(const UDPCacheEntry& flow, const Packet6& packet);

// The application's and the destination's addresses of an IPv6 flow, as the application
// wrote them; null for an IPv4 flow. Valid while the flow is in the table.
const FlowAddresses6* flowAddresses6(const UDPCacheEntry& flow);

// The idle timeout of flow's kind in the live run's table, in milliseconds.
int64_t flowIdleTimeoutMs(const UDPCacheEntry& flow);

// Refreshes flow's lastActivity and makes it the most recently active. O(1).
void touchFlow(UDPCacheEntry* flow);

// Unlinks flow and returns its record to the pool, leaving its socket alone (a hold on an
// endpoint's is let go, the socket left open even at the last: the descriptor that was closed
// elsewhere). Returns the flow that followed it in the activity list; null when flow was the
// oldest, the table is empty or flow is not in it.
UDPCacheEntry* deleteCacheEntry(UDPCacheEntry* flow);

// Closes and evicts the least recently active flow other than keep, for want of room or of
// descriptors (logged, counted as ERR_UDP_FLOW_EVICTED with detail). False when there is none.
bool evictOldestFlow(const UDPCacheEntry* keep, int detail);

// Lets go of the flow's socket: its own is removed from the relay's wait set and closed; a
// hold on its endpoint's is let go, and the last hold closes the socket. socketFd is -1 after.
void closeFlowSocket(UDPCacheEntry* flow);

// closeFlowSocket, then deleteCacheEntry: the end of a flow whose socket failed it.
void dropFlow(UDPCacheEntry* flow);

// A socket for the flow, made by open; out of descriptors (EMFILE or ENFILE), the least
// recently active other flow whose socket is its alone (its own, or its endpoint's last hold;
// among the 64 least recently active) is evicted, once, so that new traffic goes on and the
// process gets its descriptor back, and open is tried again. -1 with errno set when none
// could be had.
int openEvicting(const UDPCacheEntry* flow, int (*open)(const UDPCacheEntry&));

// Closes every flow's socket and frees every record to the pool; the table is empty after.
void closeSockets();
// Makes a new, empty table for limits, whatever the descriptor limit (the first flow of a run
// makes one with currentRelayLimits()). False, logged and counted, when it cannot be had.
bool openFlowTable(const RelayLimits& limits);
// closeSockets, then gives the pool back; the next flow makes a new one with the limits then
// in force. The end of a run calls it.
void releaseFlowTable();

// The number of flows in the fullest hash bucket, 0 without a table: how evenly the seeded
// hash spreads the keys. O(buckets); diagnostics and tests.
int longestBucketLength();

// Closes and removes the flows idle for longer than their kind's idle timeout at now, oldest
// first (O(expired)). Once per idle timeout it also removes, without closing, the
// flows whose descriptor is no longer a socket (one probe per flow). Logs a collection only when it
// closed or probed something.
void collectGarbage(int64_t now);
// collectGarbage(udpNowMs()).
void collectGarbage();

// Milliseconds from now until the earliest idle deadline, the earlier of the two kinds'
// oldest flows' (0 when it has passed), stretched by a slack so that the flows whose
// deadlines fall together close with one wakeup: the timeout of the relay's next wait; -1
// when there are no flows. O(1).
int udpMillisUntilNextDeadline(int64_t now);
// udpMillisUntilNextDeadline(udpNowMs()).
int udpMillisUntilNextDeadline();
