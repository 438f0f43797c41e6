// The relay's wait for readable sockets: one epoll set that holds the control socket, the
// relay's end of the link from the TUN loop, the run's stop descriptor and the socket of
// every flow. A flow's socket is registered when the flow gets it and removed when
// it is closed, so a wait costs the ready sockets only, whatever the number of flows, and
// descriptors above 1023 are as good as any.
//
// Relay thread only; the set is the live run's (udp/relay_run.h). The ready flows of the last wait
// are kept here until the relay has served them; a flow that is deleted meanwhile is forgotten
// (forgetReadyFlow), so no stale record is ever handed out.
#pragma once

#include <sys/epoll.h>

#include <cstdint>

struct UDPCacheEntry;

// The wait set of one run (udp/relay_run.h); the operations below act on the live run's.
struct RelayPoll {
  // Events taken per wait; more ready sockets are reported by the next wait (level-triggered).
  static constexpr int MAX_READY = 256;

  int fd = -1;
  epoll_event ready[MAX_READY];
  int readyCount = 0;
  int readyNext = 0;
  bool controlReady = false;
  bool linkReady = false;
  bool stopReady = false;
};

// Creates the set and registers ctrlFd, linkFd and stopFd (each skipped when -1). False,
// with errno set and nothing left open, when the kernel refuses.
bool openRelayPoll(int ctrlFd, int linkFd = -1, int stopFd = -1);
// Closes the set; every registration goes with it. Safe when it is not open.
void closeRelayPoll();

// Registers the socket fd of flow. False, with errno set, when it cannot be registered.
bool watchFlowSocket(int fd, UDPCacheEntry* flow);
// Removes fd from the set (one system call); nothing happens when the set is not open.
void unwatchFlowSocket(int fd);

// Waits up to timeoutMs (-1: no limit) for readable sockets. Returns the number of ready sockets, 0
// on timeout, -1 with errno set when the wait fails.
int waitForReadySockets(int timeoutMs);
// Whether the control socket, the link or the stop descriptor was ready in the last wait.
bool controlSocketReady();
bool linkReady();
bool stopReady();
// The next ready flow of the last wait, null when none is left.
UDPCacheEntry* nextReadyFlow();
// The events that the wait reported for the flow that nextReadyFlow returned last (EPOLLIN,
// and EPOLLERR when errors wait on its error queue, udp/error_queue.h); 0 before the first.
uint32_t readyFlowEvents();
// Drops flow from the ready flows of the last wait; the flow table calls it on deletion.
void forgetReadyFlow(const UDPCacheEntry* flow);
void forgetAllReadyFlows();
