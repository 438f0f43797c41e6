// Test support: a private network namespace for the process, so tests can bind and send to
// the tunnel's fixed addresses without any packet leaving the machine.
#pragma once

namespace kpxtest {

// Moves the calling process into a new network namespace (in a new user namespace when it
// is not root), brings lo up and puts 172.21.39.91/32 and 203.0.113.37/32 on it. Call it
// before any thread starts. False, with a reason printed, when the kernel refuses.
bool enterPrivateNetns();

// Sets net.ipv4.ping_group_range of the calling process's network namespace so that its
// effective group may open unprivileged ICMP sockets (allow true), or so that no group may
// (allow false, the kernel's default). False when the kernel refuses.
bool allowPingSockets(bool allow = true);

}  // namespace kpxtest
