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
bool g_linkReady = false;
bool g_stopReady = false;

// The events of the three descriptors that carry no flow hold these markers.
char g_linkMarker;
char g_stopMarker;
void* const LINK = &g_linkMarker;
void* const STOP = &g_stopMarker;

bool add(int fd, void* data) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = data;
  return epoll_ctl(g_pollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool isFlow(void* data) {
  return data != nullptr && data != LINK && data != STOP;
}

}  // namespace

bool openRelayPoll(int ctrlFd, int linkFd, int stopFd) {
  g_pollFd = epoll_create1(EPOLL_CLOEXEC);
  if (g_pollFd < 0) return false;
  if ((ctrlFd >= 0 && !add(ctrlFd, nullptr)) || (linkFd >= 0 && !add(linkFd, LINK)) ||
      (stopFd >= 0 && !add(stopFd, STOP))) {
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
  for (int i = 0; i < count; ++i) {
    void* data = g_ready[i].data.ptr;
    g_controlReady |= data == nullptr;
    g_linkReady |= data == LINK;
    g_stopReady |= data == STOP;
  }
  return count;
}

bool controlSocketReady() {
  return g_controlReady;
}

bool linkReady() {
  return g_linkReady;
}

bool stopReady() {
  return g_stopReady;
}

UDPCacheEntry* nextReadyFlow() {
  while (g_readyNext < g_readyCount) {
    void* flow = g_ready[g_readyNext++].data.ptr;
    if (isFlow(flow)) return static_cast<UDPCacheEntry*>(flow);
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
  g_linkReady = false;
  g_stopReady = false;
}
