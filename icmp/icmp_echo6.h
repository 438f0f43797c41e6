// ICMPv6 echo (ping) of the tunnel's IPv6 applications, carried as IPv4 echo is
// (icmp/icmp_echo.h): through unprivileged ICMPv6 sockets (SOCK_DGRAM, IPPROTO_ICMPV6), which
// the same net.ipv4.ping_group_range allows. The kernel puts the socket's identifier into
// every request, computes the checksum (over the IPv6 pseudo-header) and hands the socket
// only replies carrying that identifier, without the IPv6 header.
//
// Nothing allocates; each call is a plain function of its arguments apart from the socket
// calls; any thread.
#pragma once

#include <cstdint>

#include "common/net_constants.h"
#include "packet/packet6.h"

constexpr uint8_t ICMPV6_ECHO_REQUEST = 128;
constexpr uint8_t ICMPV6_ECHO_REPLY = 129;

// An application's IPv6 echo request, pointing into the packet it was read from.
struct EchoRequest6 {
  Ipv6Address appIP;
  Ipv6Address dstIP;
  uint16_t id;  // the application's identifier
  uint16_t sequence;
  const unsigned char* message;  // the ICMPv6 message: header and data
  unsigned int messageLength;    // at least 8
};

// True, with *request filled in, for an IPv6 packet of n bytes (version 6, the payload
// length within n, no extension header: next header 58) that holds an ICMPv6 echo request
// (type 128, code 0) of 8 bytes or more whose checksum, over the pseudo-header and the
// message, verifies. False for anything else, which the caller counts.
bool parseEchoRequest6(const unsigned char* packet, unsigned int n, EchoRequest6* request);

// A new non-blocking, close-on-exec unprivileged ICMPv6 socket, or -1 with errno set.
int openEchoSocket6();

// Sends the request's message from the socket to its destination, without waiting. The
// result of sendto.
long sendEchoRequest6(int fd, const EchoRequest6& request);

// Wraps the reply that an ICMPv6 socket received (message, length bytes from peer) for the
// application: a 40-byte IPv6 header (hop limit 64) from peer to app, then the message with
// type 129, the application's identifier and the checksum over the pseudo-header. The
// message may already lie at out + 40. Returns the packet's length, or 0, with nothing
// useful written, when the message is not an echo reply or the packet would not fit into
// capacity bytes.
unsigned int buildEchoReply6(const unsigned char* message, unsigned int length,
                             const Ipv6Address& peer, const Ipv6Address& app, uint16_t appId,
                             unsigned char* out, unsigned int capacity);
