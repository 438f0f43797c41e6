// Fixed IPv6 addresses of the tunnel, beside the IPv4 ones (common/net_constants.h). Each
// address is its 16 bytes in network order.
#pragma once

#include "common/ipv6_address.h"

// fd6b:7078::1, the TUN interface's IPv6 address (the host adds it with prefix length 128);
// the proxy listens on [fd6b:7078::1]:TCP_PROXY_PORT.
constexpr Ipv6Address TUN_LOCAL_ADDRESS6 = {
    {0xfd, 0x6b, 0x70, 0x78, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}};
// 2001:db8:6b70::25, routed into the tunnel: every redirected IPv6 connection reaches the
// proxy from it, as the IPv4 ones do from REDIRECT_ADDRESS.
constexpr Ipv6Address REDIRECT_ADDRESS6 = {
    {0x20, 0x01, 0x0d, 0xb8, 0x6b, 0x70, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x25}};
// 2620:fe::fe, the tunnel's IPv6 DNS address.
constexpr Ipv6Address TUNNEL_DNS_ADDRESS6 = {
    {0x26, 0x20, 0x00, 0xfe, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfe}};
