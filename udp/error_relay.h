// The ICMP errors that the relay's flow sockets receive (udp/error_queue.h), handed back to
// the applications through the TUN device as the messages that they would have got without
// the tunnel: the same kind of error (icmp/icmp_error.h: destination unreachable with its
// code, fragmentation needed or packet too big with the MTU, time exceeded), from the router
// or host that reported it, quoting the application's datagram as the application sent it,
// rebuilt from the flow: the application's and the destination's addresses and ports (the
// tunnel's DNS address for a redirected query, never the loopback service it went to), the
// protocol, the TTL or hop limit that the flow's socket last sent with, for an echo request
// the application's identifier (not the socket's), and the data that came back. The message
// holds the IP header and 8 bytes of the datagram at least, 576 bytes (IPv4) or 1280 (IPv6)
// at most.
//
// Every message passes the run's IcmpErrorRateLimiter (RelayRun::icmpErrors): per source a
// burst of 6 then one a second, packet too big aside, and 50 at once, 1000 a second in all.
// Counted: ERR_ICMP_ERROR_RELAYED when written (detail: its type, ICMPv6 types plus 128),
// ERR_ICMP_ERROR_LIMITED when the limit drops it (the same detail), ERR_ICMP_ERROR_UNMAPPED
// otherwise (detail an IcmpErrorMiss); a failed read of a queue as ERR_ICMP_ERROR_QUEUE with
// errno. Log lines go out with the relay's tag, rate-limited.
//
// The source: the offender of the record, but the application's destination where the
// relay's socket sent elsewhere (a redirected DNS query: the loopback service and the path to
// it are the relay's own, and a packet from 127.0.0.1 would be dropped by the application's
// kernel) and for an error that the relay's own kernel raised (udp/error_queue.h).
//
// Relay thread only, with the live run (udp/relay_run.h). Nothing allocates: a message is
// read into the run's answer slots and built on the stack.
#pragma once

#include <cstdint>

struct QueuedError;
struct UDPCacheEntry;

// Why a queued error was not handed back: the detail of ERR_ICMP_ERROR_UNMAPPED.
enum IcmpErrorMiss : uint8_t {
  ICMP_ERROR_NO_FLOW = 0,      // its destination is none that the flow sends to (the flow gone)
  ICMP_ERROR_NO_MESSAGE = 1,   // no ICMP message of the application stands for it
  ICMP_ERROR_MALFORMED = 2,    // the record, or the data that came back, cannot be read
  ICMP_ERROR_NOT_WRITTEN = 3,  // the TUN device did not take it (all)
};

// Reads the errors that wait on the error queue of the flow's socket, up to
// ERROR_QUEUE_BATCH, and hands each back: relayUdpError or relayEchoError by the flow's
// protocol. For when the wait reported the socket with EPOLLERR, before its datagrams are
// received; errors beyond the batch keep the socket ready. Returns the number of messages
// read: 0 for a queue that was empty, or that could not be read (ERR_ICMP_ERROR_QUEUE).
int relayQueuedErrors(UDPCacheEntry* flow, int tunFd);

// The same for any socket whose errors may be about datagrams of several flows (one socket
// shared by the flows of an application's endpoint): lookup(context, error) gives the flow
// that the error is about, by its destination (QueuedError::destination), or null when no
// flow of the socket sends there (counted, ICMP_ERROR_NO_FLOW).
using ErrorFlowLookup = const UDPCacheEntry* (*)(void* context, const QueuedError& error);
int relayQueuedErrorsOf(int fd, ErrorFlowLookup lookup, void* context, int tunFd);

// The hook of a flow that the wait found ready, before its datagrams are received: relays its
// queued errors when the wait reported EPOLLERR. False when that was all it reported and
// errors were read, so that no datagram waits and none need be received; with nothing
// queued, the receive takes the pending error that the socket's full buffer left.
bool relayReportedErrors(UDPCacheEntry* flow, int tunFd);

// Writes the message for the error about a datagram of the UDP flow into tunFd: true when it
// was written. False, counted, when the error is about a datagram to another destination
// than the flow's peer, of the other family, over the rate limit, or not written.
bool relayUdpError(const UDPCacheEntry& flow, const QueuedError& error, int tunFd);

// The same for an echo flow: the error is about a request to the flow's destination; its
// data starts with the request's header as the flow's socket sent it.
bool relayEchoError(const UDPCacheEntry& flow, const QueuedError& error, int tunFd);

// Counts and logs a queued error that is not handed back, for why.
void dropQueuedError(const QueuedError& error, IcmpErrorMiss why);
