// The UDP hand-off of the TUN loop: a validated UDP packet, IPv4 or IPv6, goes whole and
// unchanged to the relay over the process's private link (link/udp_link.h).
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
