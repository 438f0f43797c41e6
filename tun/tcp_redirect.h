// The TCP rewrite of the TUN loop. Every TCP packet to REDIRECT_ADDRESS is an answer of the
// local proxy; every other TCP packet is an application's. Only addresses, ports and
// checksums change; the packet keeps its length and every other byte.
#pragma once

#include "packet/packet.h"

// Rewrites a validated TCP packet in place and repairs both checksums:
// - an application's packet from port P to A:D belongs to the connection of its four-tuple,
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
// no connection to end.
bool rewriteTcp(Packet& packet);

// Writes the n bytes of a rewritten packet into the TUN device with one write. A failed or
// short write is logged and counted; nothing is retried.
void writeTcpToTun(int tunFd, const unsigned char* buffer, int n);
