// The addresses of a UDP flow's two sides, for either IP version: where its socket sends
// (the destination the application wrote, or the DNS service for a redirected query), who
// alone may answer, and the headers that put an answer in front of the application as if
// its peer had sent it. The IPv6 half lives in udp_endpoint6.cpp.
//
// An IPv4 flow has an AF_INET socket. An IPv6 flow has an AF_INET6 one, IPv6 only, but for
// a redirected DNS query, which goes to the IPv4 service through the IPv4-mapped address
// ::ffff:127.0.0.1 on a socket that allows it. So an IPv6 packet can never make the relay
// send to an IPv4 address it names itself.
//
// Relay thread only; reads the live run's DNS settings (udp/relay_run.h).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

struct UDPCacheEntry;

// A socket address of either family, as sendmmsg takes it and recvmmsg gives it.
union PeerAddress {
  sockaddr any;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

// The address of the flow's peer, and its length.
struct FlowPeer {
  PeerAddress address;
  socklen_t length;
};

// Whether the flow is a DNS query redirected to the local service: such a flow has a socket of
// its own, every other UDP flow its app endpoint's (udp/app_endpoint.h).
bool redirectsQuery(const UDPCacheEntry& flow);

// Where the flow's datagrams go, and so the one sender whose datagrams are its answers.
FlowPeer flowPeer(const UDPCacheEntry& flow);

// Whether sender, as a receive on the flow's socket gave it, is the flow's peer.
bool isFlowPeer(const PeerAddress& sender, const FlowPeer& peer);

// "198.51.100.7" or "2001:db8::7", for log lines; "?" when it cannot be written.
void formatAddress(const PeerAddress& address, char* text, size_t size);
// "198.51.100.7:53" or "[2001:db8::7]:53", for log lines.
void formatPeer(const PeerAddress& address, char* text, size_t size);

// A new socket for the flow's family, non-blocking and close-on-exec, set up for its peer
// (IPv6 only, or not for a redirected query). -1 with errno set when it cannot be had.
int openPeerSocket(const UDPCacheEntry& flow);

// The bytes in front of an answer's data in the packet that carries it: 28 for IPv4, 48
// for IPv6.
unsigned int answerHeaderSize(const UDPCacheEntry& flow);
// The same for an IP version, 4 or 6.
unsigned int answerHeaderSize(int ipVersion);

// Writes the IP and UDP headers of an answer of length bytes in all (answerHeaderSize and
// the data behind them, already in buffer): from the flow's destination as the application
// wrote it (9.9.9.9:53 or [2620:fe::fe]:53 for a redirected query) to the application. One
// pass over the data for the UDP checksum. False, with errno set, when the headers cannot be
// built.
bool buildAnswerHeaders(const UDPCacheEntry& flow, unsigned char* buffer, unsigned int length);
