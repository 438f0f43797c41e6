#include "udp/udp_poll.h"

#include <sys/epoll.h>
#include <unistd.h>

namespace {

// Events taken per wait; more ready sockets are reported by the next wait (level-triggered).
constexpr int MAX_READY = 256;

int g_pollFd = -1;
epoll_event g_ready[MAX_READY];
int g_readyCount = 0;
int g_readyNext = 0;
bool g_controlReady = false;

// The control socket's events carry no flow.
bool add(int fd, UDPCacheEntry* flow) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = flow;
  return epoll_ctl(g_pollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

bool openRelayPoll(int ctrlFd) {
  g_pollFd = epoll_create1(EPOLL_CLOEXEC);
  if (g_pollFd < 0) return false;
  if (ctrlFd >= 0 && !add(ctrlFd, nullptr)) {
    closeRelayPoll();
    return false;
  }
  return true;
}

void closeRelayPoll() {
  forgetAllReadyFlows();
  if (g_pollFd < 0) return;
  close(g_pollFd);
  g_pollFd = -1;
}

bool watchFlowSocket(int fd, UDPCacheEntry* flow) {
  return add(fd, flow);
}

void unwatchFlowSocket(int fd) {
  if (g_pollFd < 0) return;
  epoll_ctl(g_pollFd, EPOLL_CTL_DEL, fd, nullptr);
}

int waitForReadySockets(int timeoutMs) {
  forgetAllReadyFlows();
  int count = epoll_wait(g_pollFd, g_ready, MAX_READY, timeoutMs);
  if (count <= 0) return count;
  g_readyCount = count;
  for (int i = 0; i < count; ++i)
    if (g_ready[i].data.ptr == nullptr) g_controlReady = true;
  return count;
}

bool controlSocketReady() {
  return g_controlReady;
}

UDPCacheEntry* nextReadyFlow() {
  while (g_readyNext < g_readyCount) {
    void* flow = g_ready[g_readyNext++].data.ptr;
    if (flow != nullptr) return static_cast<UDPCacheEntry*>(flow);
  }
  return nullptr;
}

void forgetReadyFlow(const UDPCacheEntry* flow) {
  for (int i = g_readyNext; i < g_readyCount; ++i)
    if (g_ready[i].data.ptr == flow) g_ready[i].data.ptr = nullptr;
}

void forgetAllReadyFlows() {
  g_readyCount = 0;
  g_readyNext = 0;
  g_controlReady = false;
}
