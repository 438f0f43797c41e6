// The fake Java host that the loops' tests run under: the fake VM loaded into the library,
// with a socket-protection method whose answer a test decides.
#pragma once

#include <atomic>
#include <functional>

#include "tests/support/fake_jni.h"

namespace kpxtest {

// The fake VM, loaded, with a protection method answering as setProtectAnswer says (true
// when unset). The first call also puts the Internet's stand-ins on lo (sockets.h,
// sockets6.h, and 9.9.9.9 and 2620:fe::fe, the tunnel's DNS addresses).
FakeJvm& host();
// host(), with the protection answer unset, protectCalls 0, no exception recorded and every
// log limiter fresh (log/rate_limit.h); for a test's start.
FakeJvm& freshHost();
void setProtectAnswer(std::function<bool(int fd)> answer);
extern std::atomic<int> protectCalls;

}  // namespace kpxtest
