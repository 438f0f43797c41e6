// The IPv6 TCP rewrite of the TUN loop, the counterpart of tun/tcp_redirect.h: every TCP
// packet to REDIRECT_ADDRESS6 is an answer of the local proxy; every other one is an
// application's. Only addresses, ports and the TCP checksum change; the packet keeps its
// length, traffic class, flow label, hop limit and every other byte.
#pragma once

#include "packet/packet6.h"

// Rewrites a validated IPv6 TCP packet in place and repairs its checksum:
// - an application's packet from [S]:P to [A]:D belongs to the connection of its
//   four-tuple, with proxy-side port Q (tun/tcp_connections6.h); it becomes
//   [REDIRECT_ADDRESS6]:Q -> [TUN_LOCAL_ADDRESS6]:TCP_PROXY_PORT;
// - the proxy's answer from [TUN_LOCAL_ADDRESS6]:TCP_PROXY_PORT to [REDIRECT_ADDRESS6]:Q
//   becomes [A]:D -> [S]:P with what the tables hold for Q.
// False when the packet is to be dropped, logged and counted as its IPv4 counterpart is:
// ERR_TCP_FOREIGN_ANSWER, ERR_TCP_UNKNOWN_FLOW, ERR_TCP_NO_PROXY_PORT (detail 6).
bool rewriteTcp6(Packet6& packet);
