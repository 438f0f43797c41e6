// The relay's app endpoints: one record for each application address and port (per IP
// version) whose UDP flows share one protected socket. An application socket that talks to
// many peers thus appears to all of them from one source address and port, as it would
// without the tunnel (endpoint-independent mapping); its flows (udp/flow_table.h) keep what
// is each peer's own: the filter (an answer is taken only from a peer the application has
// sent to), the activity and the idle deadline.
//
// A record lives while one of its flows holds it: the first flow that needs the socket
// makes the record and the socket, the others hold the same, and the last to let go closes
// the socket and frees the record. So no endpoint outlives its flows, and there are never
// more endpoints than flows: the pool, sized to the flow cap, never runs out while the cap
// holds.
//
// The records come from a pool made with the run's flow table (the same cap); a hash on the
// address and port, seeded from the kernel's random source, finds one in O(1).
//
// Relay thread only; the table is the live run's (udp/relay_run.h).
#pragma once

#include <cstdint>

#include "common/ipv6_address.h"

// What a socket was last set to send with (udp/flow_socket.h), both 0 when it is made: the
// TTL or hop limit, and for IPv4 the path-MTU mode.
struct SentOptions {
  uint8_t ttl;
  uint8_t mtuMode;
};

struct AppEndpoint {
  AppEndpoint*
      nextInBucket;  // the next endpoint of the same bucket; on the free list, the next free
  int socketFd;      // -1 until its socket is made; -2 on the free list
  int32_t flows;     // the flows that hold it
  uint32_t address;  // IPv4, host order; for IPv6 a digest of address6
  uint16_t port;
  uint8_t ipVersion;  // 4 or 6
  SentOptions sent;
  Ipv6Address address6;  // IPv6 only
};

// The endpoints of one run; all null or zero until the run's flow table is made.
struct AppEndpointTable {
  static constexpr int SEEDS = 3;

  AppEndpoint* pool = nullptr;  // capacity records, one allocation
  AppEndpoint** buckets = nullptr;
  uint32_t bucketMask = 0;
  int capacity = 0;
  AppEndpoint* freeList = nullptr;
  int32_t count = 0;  // the endpoints in use
  uint32_t seeds[SEEDS] = {};
};

// Makes the live run's table for capacity endpoints. False, with errno set, when it cannot
// be had.
bool openEndpointTable(int capacity);
// Gives the pool back; every endpoint must have been let go.
void releaseEndpointTable();

// The endpoint of the IPv4 address and port (host order), or of the IPv6 ones; a new record
// with no socket and no flow when there is none. Null when the pool is spent, which the cap
// rules out. O(1).
AppEndpoint* findOrMakeEndpoint(uint32_t address, uint16_t port);
AppEndpoint* findOrMakeEndpoint6(const Ipv6Address& address, uint16_t port);

// Lets go of one flow's hold on endpoint. At the last (or for a record that no flow ever held)
// the record is freed, and its socket, if it has one, removed from the wait set and closed
// when closeSocket is true, left alone when not (a descriptor that was closed elsewhere).
void releaseEndpoint(AppEndpoint* endpoint, bool closeSocket);

// The number of endpoints in use in the live run: the UDP sockets shared by flows.
int32_t endpointCount();
