// A TUN device for the benchmarks, in the network namespace that the process has: made,
// addressed with TUN_LOCAL_ADDRESS/32, REDIRECT_ADDRESS and 198.51.100.0/24 routed into it,
// and nothing else, so no packet that the loops write can leave the namespace.
#pragma once

namespace kpxbench {

// Opens the device NAME (IFF_TUN, IFF_NO_PI); -1 with errno set when the kernel refuses.
int openTun(const char* name);

// Address, netmask /32, up, the queue length, the MTU and both routes. False after
// printing what failed.
bool configureTun(const char* name, int mtu, int queueLength);

// Changes the device's MTU; connections made afterwards take their segment size from it.
bool setMtu(const char* name, int mtu);

// Brings lo up, for servers on 127.0.0.1.
bool loopbackUp();

}  // namespace kpxbench
