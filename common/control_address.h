// The UDP relay's control socket address, TUN_LOCAL_ADDRESS:UDP_CTRL_PORT, which the relay
// binds. Packets come from the TUN loop over the link (link/udp_link.h), not to this socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/net_constants.h"

// A 16-byte sockaddr_in, all zero but for the family, the port and the address.
inline sockaddr_in udpControlAddress() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(UDP_CTRL_PORT);
  address.sin_addr.s_addr = htonl(TUN_LOCAL_ADDRESS);
  return address;
}
