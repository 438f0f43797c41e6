#include "udp/flow_socket.h"

#include <unistd.h>

#include "bridge/callbacks.h"
#include "udp/flow_table.h"
#include "udp/relay_run.h"
#include "udp/udp_poll.h"

FlowSocketStep setUpFlowSocket(UDPCacheEntry* flow, int (*open)(const UDPCacheEntry&)) {
  const int fd = openEvicting(flow, open);
  if (fd == -1) return FlowSocketStep::kNotOpened;
  FlowSocketStep step = FlowSocketStep::kReady;
  if (!JNIUtils::protect(relayRun().env, fd))
    step = FlowSocketStep::kNotProtected;
  else if (!watchFlowSocket(fd, flow))
    step = FlowSocketStep::kNotWatched;
  if (step == FlowSocketStep::kReady) {
    flow->socketFd = fd;
    return step;
  }
  const int error = errno;
  close(fd);
  errno = error;
  return step;
}

void abandonFlow(UDPCacheEntry* flow, ErrorStorage::ErrorType type, int error) {
  deleteCacheEntry(flow);
  ErrorStorage::incrementCounter(type, error);
}
