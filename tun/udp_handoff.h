// The hand-off of the TUN loop to the relay: a validated UDP packet, IPv4 or IPv6, or an
// ICMP echo request goes whole and unchanged over the process's private link
// (link/udp_link.h).
#pragma once

#include "packet/packet.h"
#include "packet/packet6.h"

// Sends the packet's first getPacketSize() bytes (bytes read beyond the IP total length stay
// behind) as one datagram, without blocking. A packet that cannot go is lost, logged
// (rate-limited) as "Couldn't sent UDP packet!" and counted as ERR_TUN_UDP_SEND: with
// ECONNREFUSED when no relay runs, EAGAIN when the relay's queue is full, else the errno.
void handOffUdp(const Packet& packet);
// The same for an IPv6 packet: its first getPacketSize() bytes, 40 + its payload length.
void handOffUdp(const Packet6& packet);

// Hands off the n bytes read into buffer when they are an application's ICMP echo request
// (parseEchoRequest, icmp/icmp_echo.h: IPv4, type 8 code 0, both checksums right, no
// fragment): its first total-length bytes go as handOffUdp sends a packet, with the same
// failures and counter. False, with nothing sent or counted, for any other packet.
bool handOffEchoRequest(const unsigned char* buffer, int n);
// The same for an ICMPv6 echo request (parseEchoRequest6, icmp/icmp_echo.h: no extension
// header, type 128 code 0, its checksum right): its first 40 + payload-length bytes.
bool handOffEchoRequest6(const unsigned char* buffer, int n);
