// The channel on which the TUN loop hands the relay every tunnelled UDP packet: one AF_UNIX
// datagram socket pair per process, close-on-exec, made when a run of either loop opens it
// and closed when the last run that opened it closes it, so that no descriptor outlives
// the loops. It has no address: no other process can send on it, read from it or take it
// over by binding a port, whether or not a relay runs.
//
// The TUN loop's thread sends (udpLinkSend, never blocking); the relay's thread attaches,
// receives and detaches. A packet is refused, and the caller counts it, when no relay is
// attached or the relay's queue is full. Packets that wait in the queue when a relay
// detaches, or that a send racing with the detach left there, are dropped and counted as
// ERR_TUN_UDP_SEND (ECONNREFUSED) when a relay attaches or detaches: none is sent out long
// after the fact by a later relay.
//
// Who validates: the TUN loop, which reads from the untrusted device. It hands over only
// packets that it has validated whole (IP header and transport checksums, lengths; an echo
// request parsed as one). The relay receives only from this pair, whose one other end is the
// TUN loop's, so it trusts the checksums and keeps the cheap checks alone: the protocol and
// the lengths that it reads its data by (udp/udp_datagram.h).
#pragma once

#include <sys/types.h>

#include <cstddef>

// Takes a hold on the pair, making it unless it exists. False, with errno set and no hold
// taken, when the kernel refuses. Each run of a loop holds it while it runs.
bool udpLinkOpen();
// Gives up a hold; the last one closes the pair.
void udpLinkClose();

enum class LinkSend {
  kSent,
  kNoRelay,  // no relay attached: nothing sent
  kFull,     // the relay's queue is full
  kFailed,   // *error holds the errno
};
// Sends one packet as one datagram. One atomic load and one send; no lock.
LinkSend udpLinkSend(const unsigned char* data, size_t length, int* error);

// The relay's end, for its wait set; -1 before udpLinkOpen has succeeded.
int udpLinkRelayFd();
// Drops (and counts) what waits, then lets the TUN loop send. Relay thread.
void udpLinkAttachRelay();
// Stops the TUN loop's sends, then drops (and counts) what waits. Relay thread.
void udpLinkDetachRelay();
// Whether a relay is attached.
bool udpLinkRelayAttached();
// Takes one packet without blocking: its length (a packet may be empty), -1 with errno
// EAGAIN when none waits, or -1 with another errno.
ssize_t udpLinkReceive(unsigned char* buffer, size_t size);
