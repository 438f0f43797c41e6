// The UDP hand-off of the TUN loop: a validated UDP packet goes, whole and unchanged, to the
// relay's control socket.
#pragma once

#include "packet/packet.h"

// Sends the packet's first getPacketSize() bytes (bytes read beyond the IP total length stay
// behind) as one datagram over the connected local socket. A failed send is logged and
// counted; the packet is lost, unless the failure was the refusal of an earlier datagram,
// after which the send is made once more.
void handOffUdp(int localSocket, const Packet& packet);
