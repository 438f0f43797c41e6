// Test support: a private network namespace for the process, so tests can bind and send to
// the tunnel's fixed addresses without any packet leaving the machine.
#pragma once

namespace kpxtest {

// Moves the calling process into a new network namespace (in a new user namespace when it
// is not root), brings lo up and puts 172.21.39.91/32 and 203.0.113.37/32 on it. Call it
// before any thread starts. False, with a reason printed, when the kernel refuses.
bool enterPrivateNetns();

}  // namespace kpxtest
