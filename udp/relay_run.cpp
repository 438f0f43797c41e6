#include "udp/relay_run.h"

RelayRuns g_udpRuns;

RelayRunScope::RelayRunScope(RelayRun& run) {
  g_udpRuns.live.store(&run, std::memory_order_relaxed);
}

RelayRunScope::~RelayRunScope() {
  // The wait set first: closing it spares the flows' sockets one deregistration each. A table
  // that the run's end has released already, or that never was, logs nothing here.
  closeRelayPoll();
  if (relayRun().flows.pool != nullptr) releaseFlowTable();
  closeRelayBuffers();
  g_udpRuns.live.store(nullptr, std::memory_order_relaxed);
}
