// The relay's ICMP echo (ping) flows of the tunnel's applications, IPv4 and IPv6, one
// direction per call. Log lines go out with the tag "[NDK] UdpHookHandler", at priority 6,
// rate-limited.
//
// An echo flow lives in the relay's flow table beside the UDP flows (udp/flow_table.h,
// protocol 1, or 58 for ICMPv6, the application's identifier in srcPort) and holds one
// unprivileged ICMP or ICMPv6 socket (icmp/icmp_echo.h), protected through the
// host and registered with the relay's wait set as a UDP flow's socket is; it ends by the same idle
// timeout, cap and eviction. The socket is not connected: a reply counts only when it comes from
// the flow's destination.
//
// Relay thread only, with the live run's environment (udp/relay_run.h). Nothing allocates
// per packet: replies are received into the run's answer buffers (udp/udp_buffers.h).
#pragma once

struct UDPCacheEntry;

// Sends the echo request of one tunnelled IPv4 or IPv6 packet (length bytes received) from
// its flow's socket to its destination, without ever waiting; a new flow first gets its
// socket. A packet that is no well-formed echo request counts as ERR_INVALID_PACKET (detail
// 0, or 6 for IPv6). A
// socket that cannot be had drops the flow (ERR_ICMP_SOCKET with errno, or ERR_UDP_PROTECT
// when the host refuses it). A request that the socket cannot take at once, or whose path
// failed (sendFailedForThePath), is dropped and the flow kept; any other failed send closes
// the flow (both ERR_ICMP_SEND with errno).
void handleOutgoingEcho(unsigned char* data, unsigned int length);

// Takes the replies that wait on the echo flow's ready socket, up to RELAY_BATCH with one
// recvmmsg, and writes each from the flow's destination into tunFd as one packet from that
// destination to the application, with the application's identifier and its sequence
// (buildEchoReply, buildEchoReply6). A reply from another address is dropped
// (ERR_ICMP_FOREIGN_REPLY); one that cannot be wrapped or written is dropped
// (ERR_ICMP_REPLY_DROPPED); the flow is kept. A readiness with EPOLLERR first hands the
// socket's queued ICMP errors back (udp/error_relay.h), and a receive or send that meets the
// pending error of one is made once more. Returns 0 after a failed receive
// (ERR_ICMP_REPLY_DROPPED with errno) other than one whose readiness has gone, upon which the
// caller closes and deletes the flow; 1 otherwise.
int drainIncomingEcho(UDPCacheEntry* flow, int tunFd);
