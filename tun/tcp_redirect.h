// The TCP rewrite of the TUN loop. Every TCP packet to REDIRECT_ADDRESS is an answer of the
// local proxy; every other TCP packet is an application's. Only addresses, ports and
// checksums change; the packet keeps its length and every other byte.
#pragma once

#include "packet/packet.h"

// Rewrites a validated TCP packet in place and repairs both checksums:
// - an application's packet from port P to A:D has (A, D) stored under P in the redirect
//   table and becomes REDIRECT_ADDRESS:P -> TUN_LOCAL_ADDRESS:TCP_PROXY_PORT;
// - the proxy's answer to REDIRECT_ADDRESS:P becomes A:D -> TUN_LOCAL_ADDRESS:P with the
//   (A, D) that the table holds for P.
// False for an answer to a port without an entry: the packet is to be dropped, and the
// table's line, the loop's line and ERR_TCP_UNKNOWN_FLOW have been written and counted.
bool rewriteTcp(Packet& packet);

// Writes the n bytes of a rewritten packet into the TUN device with one write. A failed or
// short write is logged and counted; nothing is retried.
void writeTcpToTun(int tunFd, const unsigned char* buffer, int n);
