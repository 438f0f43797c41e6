#include "udp/udp_poll.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cstdint>

#include "udp/relay_run.h"

namespace {

// The events of the three descriptors that carry no flow hold these markers, which no
// record's address can be: null for the control socket, 1 and 2 for the others.
void* const LINK = reinterpret_cast<void*>(uintptr_t{1});
void* const STOP = reinterpret_cast<void*>(uintptr_t{2});

RelayPoll& live() {
  return relayRun().poll;
}

bool add(int fd, void* data) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = data;
  return epoll_ctl(live().fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool isFlow(void* data) {
  return data != nullptr && data != LINK && data != STOP;
}

}  // namespace

bool openRelayPoll(int ctrlFd, int linkFd, int stopFd) {
  RelayPoll& poll = live();
  poll.fd = epoll_create1(EPOLL_CLOEXEC);
  if (poll.fd < 0) return false;
  if ((ctrlFd >= 0 && !add(ctrlFd, nullptr)) || (linkFd >= 0 && !add(linkFd, LINK)) ||
      (stopFd >= 0 && !add(stopFd, STOP))) {
    closeRelayPoll();
    return false;
  }
  return true;
}

void closeRelayPoll() {
  RelayPoll& poll = live();
  forgetAllReadyFlows();
  if (poll.fd < 0) return;
  close(poll.fd);
  poll.fd = -1;
}

bool watchFlowSocket(int fd, UDPCacheEntry* flow) {
  return add(fd, flow);
}

void unwatchFlowSocket(int fd) {
  RelayPoll& poll = live();
  if (poll.fd < 0) return;
  epoll_ctl(poll.fd, EPOLL_CTL_DEL, fd, nullptr);
}

int waitForReadySockets(int timeoutMs) {
  RelayPoll& poll = live();
  forgetAllReadyFlows();
  int count = epoll_wait(poll.fd, poll.ready, RelayPoll::MAX_READY, timeoutMs);
  if (count <= 0) return count;
  poll.readyCount = count;
  for (int i = 0; i < count; ++i) {
    void* data = poll.ready[i].data.ptr;
    poll.controlReady |= data == nullptr;
    poll.linkReady |= data == LINK;
    poll.stopReady |= data == STOP;
  }
  return count;
}

bool controlSocketReady() {
  return live().controlReady;
}

bool linkReady() {
  return live().linkReady;
}

bool stopReady() {
  return live().stopReady;
}

UDPCacheEntry* nextReadyFlow() {
  RelayPoll& poll = live();
  while (poll.readyNext < poll.readyCount) {
    void* flow = poll.ready[poll.readyNext++].data.ptr;
    if (isFlow(flow)) return static_cast<UDPCacheEntry*>(flow);
  }
  return nullptr;
}

uint32_t readyFlowEvents() {
  const RelayPoll& poll = live();
  return poll.readyNext > 0 ? poll.ready[poll.readyNext - 1].events : 0;
}

void forgetReadyFlow(const UDPCacheEntry* flow) {
  RelayPoll& poll = live();
  for (int i = poll.readyNext; i < poll.readyCount; ++i)
    if (poll.ready[i].data.ptr == flow) poll.ready[i].data.ptr = nullptr;
}

void forgetAllReadyFlows() {
  RelayPoll& poll = live();
  poll.readyCount = 0;
  poll.readyNext = 0;
  poll.controlReady = false;
  poll.linkReady = false;
  poll.stopReady = false;
}
