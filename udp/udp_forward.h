// The two directions of the UDP relay, one datagram per call. Log lines go out with the
// tag "[NDK] UdpHookHandler", at priority 6.
//
// Relay thread only, with the live run's environment and DNS settings (udp/relay_run.h). Nothing
// here allocates per datagram: the outgoing datagram lies in the caller's buffer, the answer in the
// run's answer buffer (udp/udp_buffers.h).
#pragma once

struct UDPCacheEntry;

// Sends the UDP data of one tunnelled IPv4 or IPv6 packet (length bytes received), as far as
// its UDP length says and empty if it is empty, from its flow's socket to its destination,
// without ever waiting (udp/udp_datagram.h says what is taken, udp/udp_endpoint.h where it
// goes). A new flow first gets a socket, protected through the host and registered
// with the relay's wait set, before anything is sent. Every failure is logged and counted; a
// datagram that the socket cannot take at once, or whose path failed (sendFailedForThePath:
// no route for now, or too big for it), is dropped and the flow kept, but for a peer that no
// route reaches (IPv4-mapped); a flow whose send fails otherwise is closed and deleted. A
// send that meets the pending error of an ICMP error that came back (udp/error_queue.h) sent
// nothing and is made once more first.
void handleOutgoingUDP(unsigned char* data, unsigned int length);

// As handleOutgoingUDP for count packets in order (at most RELAY_BATCH, udp/udp_buffers.h),
// with one sendmmsg for each run of consecutive datagrams of one flow.
void handleOutgoingBatch(unsigned char* const* packets, const unsigned int* lengths, int count);

// Takes one datagram from the flow's ready socket and, when it is the flow's answer (sent
// by the address and port that the flow sends to), writes it, empty or not, into tunFd as
// one packet behind fresh IP and UDP headers of the flow's version that carry the flow
// reversed: every answer that fits one answer slot behind them, whatever the TUN device's
// MTU (up to MAX_UDP_DATA, 65,507 bytes, the most an IPv4 UDP socket receives; 65,487 over
// IPv6). A datagram from any other sender, or a longer one, is dropped (logged and
// counted, ERR_UDP_FOREIGN_ANSWER or ERR_UDP_ANSWER_TRUNCATED) and the flow kept; so is an answer
// that tunFd does not take, and a readiness that finds nothing to read. A readiness with
// EPOLLERR first hands the socket's queued ICMP errors back (udp/error_relay.h), and a receive
// that meets the pending error of one is made once more. Returns 0 after a failure of the
// socket itself or of the headers, upon which the caller closes and deletes the flow; 1
// otherwise.
int handleIncomingUDP(UDPCacheEntry* flow, int tunFd);

// As handleIncomingUDP for every datagram that waits on the flow's socket, up to
// RELAY_BATCH (udp/udp_buffers.h), taken with one recvmmsg and delivered in order.
int drainIncomingUDP(UDPCacheEntry* flow, int tunFd);
