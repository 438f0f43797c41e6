// Whether a datagram that reached the relay came from a socket of this process: the
// kernel gives a UDP receiver the sender's address and port but not its owner, so the owner
// is found through the socket tables of the network namespace (/proc/self/net/udp and udp6,
// every process's sockets) and this process's descriptors (/proc/self/fd).
//
// For rare datagrams only (FLUSH): one look-up reads both tables and walks every descriptor
// of the process (a few system calls each), with buffers on the stack; nothing is
// allocated. Any thread.
#pragma once

#include <netinet/in.h>

// True when at least one UDP socket of the namespace is bound where sender could have sent
// from (its address and port, the wildcard address of its port, or either as an IPv6
// socket sees it) and every such socket is open in this process. So a datagram from another
// process is never taken for ours, even from a port that it shares with one of ours
// (SO_REUSEADDR); one whose socket has closed since it was sent is not ours either. When
// the tables cannot be read (Android denies apps /proc/net from API level 29 on), it
// answers as boundHereAlone does.
bool sentFromThisProcess(const sockaddr_in& sender);

// Without the socket tables: whether a UDP socket of this process is bound where sender
// could have sent from, with neither SO_REUSEADDR nor SO_REUSEPORT set. The kernel then lets
// no other socket of the namespace take a binding that overlaps it, so no other process can
// send from there. A socket of ours with either option set proves nothing: false.
bool boundHereAlone(const sockaddr_in& sender);
