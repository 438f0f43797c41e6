// The TCP rewrite of the TUN loop, for IPv4 and IPv6 alike. Every TCP packet to the redirect
// address (REDIRECT_ADDRESS, REDIRECT_ADDRESS6) is an answer of the local proxy; every other
// TCP packet is an application's. Only addresses, ports and checksums change; the packet
// keeps its length and every other byte (for IPv6 its traffic class, flow label and hop
// limit too).
#pragma once

#include "packet/packet.h"
#include "packet/packet6.h"

// Rewrites a validated TCP packet in place and repairs both checksums:
// - an application's packet from S:P to A:D belongs to the connection of its four-tuple,
//   which has a proxy-side port Q (P itself unless another live connection holds P;
//   tun/tcp_connections.h), with (A, D) and P stored under Q in the redirect table; it
//   becomes REDIRECT_ADDRESS:Q -> TUN_LOCAL_ADDRESS:TCP_PROXY_PORT;
// - the proxy's answer from TUN_LOCAL_ADDRESS:TCP_PROXY_PORT to REDIRECT_ADDRESS:Q becomes
//   A:D -> S:P with the (A, D) and P that the table holds for Q and the application's own
//   address S that its connection came from (TUN_LOCAL_ADDRESS for an entry that other
//   native code stored with setCacheEntry, which names no application address).
// False when the packet is to be dropped, its line written and its failure counted: a
// segment to REDIRECT_ADDRESS that does not come from the proxy, TUN_LOCAL_ADDRESS:
// TCP_PROXY_PORT (ERR_TCP_FOREIGN_ANSWER); an answer to a port without an entry (the
// table's line, the loop's line, ERR_TCP_UNKNOWN_FLOW); a new connection for which no
// proxy-side port was free (ERR_TCP_NO_PROXY_PORT). An application's reset of a four-tuple
// that the connection table does not know is dropped too, with no line and no count: it has
// no connection to end. Counted with detail 0.
bool rewriteTcp(Packet& packet);

// The same for a validated IPv6 TCP packet, with the IPv6 addresses ([REDIRECT_ADDRESS6],
// [TUN_LOCAL_ADDRESS6]), the IPv6 tables (tun/tcp_connections6.h, tun/tcp_cache6.h, a space
// of proxy-side ports of its own) and the TCP checksum alone (IPv6 has no header checksum).
// Dropped as above, with detail 6 and lines of its own: the IPv6 table writes none for an
// unknown port, and the loop's line names the port.
bool rewriteTcp6(Packet6& packet);

// Writes the n bytes of a rewritten packet into the TUN device with one write. A failed or
// short write is logged and counted; nothing is retried.
void writeTcpToTun(int tunFd, const unsigned char* buffer, int n);
