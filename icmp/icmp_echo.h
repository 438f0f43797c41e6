// ICMP and ICMPv6 echo (ping) of the tunnel's applications, carried through unprivileged
// ICMP sockets (SOCK_DGRAM with IPPROTO_ICMP or IPPROTO_ICMPV6), which Android gives to apps
// and Linux to the groups of net.ipv4.ping_group_range (for both families). Such a socket
// sends echo requests and receives their replies without the IP header; the kernel puts the
// socket's own identifier into every request it sends (and, for ICMPv6, the checksum over
// the pseudo-header) and takes only replies carrying it, so one socket serves one
// destination and one identifier of the application, and every reply gets the
// application's identifier back.
//
// The functions here are the steps of that exchange, the same for both families: recognise
// a request read from the TUN device, open a socket for it, send it, and wrap a reply in a
// fresh IP header for the TUN device. Those of IPv6 carry the suffix 6. Nothing allocates;
// each call is a plain function of its arguments apart from the socket calls; any thread.
#pragma once

#include <cstdint>

#include "common/ipv6_address.h"
#include "common/net_constants.h"

constexpr uint8_t ICMP_ECHO_REPLY = 0;
constexpr uint8_t ICMP_ECHO_REQUEST = 8;
constexpr uint8_t ICMPV6_ECHO_REQUEST = 128;
constexpr uint8_t ICMPV6_ECHO_REPLY = 129;

// An application's echo request, pointing into the packet it was read from.
template <class Address>
struct EchoRequestOf {
  Address appIP;  // source (IPv4: host order)
  Address dstIP;  // destination
  uint16_t id;    // the application's identifier
  uint16_t sequence;
  const unsigned char* message;  // the ICMP or ICMPv6 message: header and data
  unsigned int messageLength;    // at least ICMP_HEADER_SIZE
};
using EchoRequest = EchoRequestOf<uint32_t>;
using EchoRequest6 = EchoRequestOf<Ipv6Address>;

// The full check, for packets read from the TUN device: true, with *request filled in, for
// an echo request (type 8 or 128, code 0) of ICMP_HEADER_SIZE bytes or more in a packet of n
// bytes whose checksums verify.
// - IPv4: a sound header (checkIpv4Header, packet/ip_header.h: 20 to 60 bytes, checksum
//   right, total length within n), protocol ICMP, not a fragment; the ICMP checksum.
// - IPv6: a sound fixed header (checkIpv6Header: the payload length within n), no extension
//   header (next header 58); the ICMPv6 checksum over the pseudo-header and the message.
// False, with *request unchanged, for anything else, which the caller counts. Bytes behind
// the total or payload length are not part of the message.
bool parseEchoRequest(const unsigned char* packet, unsigned int n, EchoRequest* request);
bool parseEchoRequest6(const unsigned char* packet, unsigned int n, EchoRequest6* request);

// The structural read, for a packet that a full check accepted already: version, protocol
// (next header), the header and message lengths within n, and the echo request's type and
// code, read as parseEchoRequest reads them; no checksum is summed and the IPv4 fragment
// fields are not read. Constant time. False, with *request unchanged, otherwise.
bool readEchoRequest(const unsigned char* packet, unsigned int n, EchoRequest* request);
bool readEchoRequest6(const unsigned char* packet, unsigned int n, EchoRequest6* request);

// A new non-blocking, close-on-exec unprivileged ICMP or ICMPv6 socket, or -1 with errno set
// (EACCES when the process's group is outside net.ipv4.ping_group_range).
int openEchoSocket();
int openEchoSocket6();

// Sends the request's message from the socket to its destination, without waiting: the
// kernel replaces the identifier with the socket's own and sets the checksum. The result of
// sendto: the bytes sent, or -1 with errno set.
long sendEchoRequest(int fd, const EchoRequest& request);
long sendEchoRequest6(int fd, const EchoRequest6& request);

// Wraps the reply that an echo socket received (message, length bytes from peer) for the
// application: an IP header from peer to app (IPv4: Packet::buildIPv4Header's; IPv6:
// writeIpv6Header's with IPV6_HOP_LIMIT), then the message with the reply type (0 or 129),
// the application's identifier and a fresh checksum (for ICMPv6 over the pseudo-header). The
// message may already lie at out + the IP header's size. Returns the packet's length, or 0,
// with nothing useful written, when the message is not an echo reply or the packet would not
// fit into capacity bytes (or the most that the family's length field gives).
unsigned int buildEchoReply(const unsigned char* message, unsigned int length, uint32_t peerIP,
                            uint32_t appIP, uint16_t appId, unsigned char* out,
                            unsigned int capacity);
unsigned int buildEchoReply6(const unsigned char* message, unsigned int length,
                             const Ipv6Address& peer, const Ipv6Address& app, uint16_t appId,
                             unsigned char* out, unsigned int capacity);
