// The relay's wait for readable sockets: one epoll set that holds the control socket, the
// relay's end of the link from the TUN loop, the run's stop descriptor and the socket of
// every flow: a flow's own socket, or the one its app endpoint shares (udp/app_endpoint.h).
// A socket is registered when it is made and removed when it is closed, so a wait costs the ready
// sockets only, whatever the number of flows, and descriptors above 1023 are as good as any.
//
// Relay thread only; the set is the live run's (udp/relay_run.h). The ready sockets of the last
// wait are kept here until the relay has served them; a flow or endpoint that is freed meanwhile
// is forgotten (forgetReadyFlow, forgetReadyEndpoint), so no stale record is ever handed out.
#pragma once

#include <sys/epoll.h>

struct UDPCacheEntry;
struct AppEndpoint;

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

// Registers the socket fd of flow, or the one that endpoint's flows share. False, with errno
// set, when it cannot be registered.
bool watchFlowSocket(int fd, UDPCacheEntry* flow);
bool watchEndpointSocket(int fd, AppEndpoint* endpoint);
// Removes fd from the set (one system call); nothing happens when the set is not open.
void unwatchFlowSocket(int fd);

// Waits up to timeoutMs (-1: no limit) for readable sockets. Returns the number of ready sockets, 0
// on timeout, -1 with errno set when the wait fails.
int waitForReadySockets(int timeoutMs);
// Whether the control socket, the link or the stop descriptor was ready in the last wait.
bool controlSocketReady();
bool linkReady();
bool stopReady();
// A socket that the last wait found ready: a flow's own, or an app endpoint's.
struct ReadySocket {
  UDPCacheEntry* flow;    // null for an endpoint's
  AppEndpoint* endpoint;  // null for a flow's own
};

// The next ready socket of the last wait; false when none is left.
bool nextReadySocket(ReadySocket& ready);
// Drops flow, or endpoint, from the ready sockets of the last wait; the tables call them when
// they free the record.
void forgetReadyFlow(const UDPCacheEntry* flow);
void forgetReadyEndpoint(const AppEndpoint* endpoint);
void forgetAllReadyFlows();
