// The relay's table of UDP flows: one heap record per four-tuple of the datagrams that the
// applications send into the tunnel, in one singly linked list, newest first. Log lines go
// out with the tag "[NDK] UdpHookHandler".
//
// Relay thread only: the table, its records and their sockets are touched by no other
// thread, so nothing here locks. The list owns its records and each record owns its socket;
// a remover closes the socket with closeFlowSocket before it calls deleteCacheEntry.
#pragma once

#include <cstdint>
#include <ctime>

class Packet;

struct UDPCacheEntry {
  UDPCacheEntry* nextEntry;  // the next older flow; null in the last record
  int socketFd;              // -1 until the forwarding has made and protected the socket
  uint32_t srcIP;            // the four-tuple as the application wrote it, host order
  uint32_t dstIP;
  uint16_t srcPort;
  uint16_t dstPort;
  time_t lastActivity;  // wall-clock seconds of the last datagram or answer
};

// Head of the list (the newest flow) and the number of records; read by log lines only.
extern UDPCacheEntry* g_udpFlows;
extern int32_t g_udpFlowCount;

// The flow of packet's four-tuple, its lastActivity refreshed; a new record at the head
// (socketFd -1) when there is none. Null when the allocation fails (logged and counted).
// Walks the list, newest first; allocates only for a new flow.
UDPCacheEntry* addOrRetrieveEntry(Packet& packet);

// Unlinks and frees flow, leaving its socket alone. Returns the record that now follows
// flow's predecessor (the new head when flow was the head); null when flow was the last
// record, the list is empty or flow is not in it.
UDPCacheEntry* deleteCacheEntry(UDPCacheEntry* flow);

// Removes the flow's socket from the relay's wait set and closes it.
void closeFlowSocket(UDPCacheEntry* flow);

// Closes every flow's socket and frees every record; the table is empty afterwards.
void closeSockets();

// Closes and removes flows idle for more than 10 seconds (a lastActivity in the future
// counts as expired), and removes, without closing, flows whose descriptor is no longer
// a socket. One pass over the list.
void collectGarbage();
