// Which packets at the TUN device the capture takes: the applications' view of the tunnel.
// A redirected TCP connection passes the device twice in each direction, once as the
// application's (to its real peer) and once as the library's leg to or from the proxy; only
// the first is taken:
// - read from the device, every packet but the proxy's segments, TCP from
//   TUN_LOCAL_ADDRESS:TCP_PROXY_PORT to REDIRECT_ADDRESS (and the IPv6 pair), which the TUN
//   loop takes for the proxy's by the same test; taken as they come back rewritten;
// - written into the device, every packet but the application's segments rewritten to the
//   proxy, TCP from REDIRECT_ADDRESS to TUN_LOCAL_ADDRESS:TCP_PROXY_PORT (and the IPv6 pair),
//   taken as read.
// Only the version, the protocol (the next header, for IPv6), the addresses and the port are
// looked at; a packet too short to hold them is taken as it is.
#pragma once

#include <cstddef>

bool capturedAsRead(const unsigned char* packet, size_t length);
bool capturedAsWritten(const unsigned char* packet, size_t length);
