// A TUN device for the benchmarks, in the network namespace that the process has: made,
// addressed with TUN_LOCAL_ADDRESS/32, REDIRECT_ADDRESS and 198.51.100.0/24 routed into it
// (and on request the IPv6 addresses and routes beside them), and nothing else, so no packet that
// the loops write can leave the namespace.
#pragma once

#include "packet/packet6.h"

namespace kpxbench {

// 2001:db8:5::, the network of the benchmarks' IPv6 servers, routed into the device.
constexpr Ipv6Address BENCH_SERVER_NETWORK6 = {
    {0x20, 0x01, 0x0d, 0xb8, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};

// Opens the device NAME (IFF_TUN, IFF_NO_PI); -1 with errno set when the kernel refuses.
int openTun(const char* name);

// Address, netmask /32, up, the queue length, the MTU and both routes. False after
// printing what failed.
bool configureTun(const char* name, int mtu, int queueLength);

// IPv6 beside IPv4: TUN_LOCAL_ADDRESS6/128 on the device, REDIRECT_ADDRESS6/128 and
// BENCH_SERVER_NETWORK6/64 routed into it. Call it on a device made after noLinkLocal6(), so that
// the kernel adds no link-local address and sends nothing of its own into the device. False after
// printing what failed.
bool configureTun6(const char* name);

// Makes the devices created from now on in this namespace get no link-local IPv6 address
// and no duplicate address detection.
bool noLinkLocal6();

// Changes the device's MTU; connections made afterwards take their segment size from it.
bool setMtu(const char* name, int mtu);

// Changes the length of the device's transmit queue: the packets it holds for its reader.
bool setQueueLength(const char* name, int queueLength);

// Brings lo up, for servers on 127.0.0.1.
bool loopbackUp();

}  // namespace kpxbench
