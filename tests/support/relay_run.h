// A relay run of a test's own (udp/relay_run.h), for tests that call the relay's operations
// on their own thread instead of running startHandling: the run is live while this exists,
// and everything it made (flows, sockets, wait set, buffers) goes with it.
#pragma once

#include "udp/relay_run.h"

namespace kpxtest {

struct TestRelayRun {
  RelayRun run;
  RelayRunScope live{run};
};

}  // namespace kpxtest
