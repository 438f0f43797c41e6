#include "link/udp_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "common/net_constants.h"
#include "errors/error_storage.h"

namespace {

// Room for a burst of full-size packets while the relay is busy; the kernel caps it at its
// own maximum.
constexpr int SEND_BUFFER_BYTES = 1 << 20;

std::mutex g_openMutex;
int g_holds = 0;  // guarded by g_openMutex
std::atomic<int> g_tunEnd{-1};
std::atomic<int> g_relayEnd{-1};
std::atomic<bool> g_relayAttached{false};

unsigned int drop() {
  const int fd = g_relayEnd.load(std::memory_order_acquire);
  if (fd < 0) return 0;
  unsigned int dropped = 0;
  while (::recv(fd, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) >= 0) ++dropped;
  if (dropped > 0)
    ErrorStorage::addToCounter(ErrorStorage::ERR_TUN_UDP_SEND, ECONNREFUSED, dropped);
  return dropped;
}

}  // namespace

bool udpLinkOpen() {
  std::lock_guard<std::mutex> lock(g_openMutex);
  if (g_holds > 0) {
    ++g_holds;
    return true;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return false;
  // Without a larger buffer (a kernel that refuses) the link works alike, with less room.
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &SEND_BUFFER_BYTES, sizeof SEND_BUFFER_BYTES);
  ::shutdown(pair[0], SHUT_RD);
  ::shutdown(pair[1], SHUT_WR);
  g_relayEnd.store(pair[1], std::memory_order_release);
  g_tunEnd.store(pair[0], std::memory_order_release);
  g_holds = 1;
  return true;
}

// Every sender and receiver holds the pair while it uses it, so none is using it now.
void udpLinkClose() {
  std::lock_guard<std::mutex> lock(g_openMutex);
  if (g_holds == 0 || --g_holds > 0) return;
  g_relayAttached.store(false, std::memory_order_release);
  ::close(g_tunEnd.exchange(-1, std::memory_order_acq_rel));
  ::close(g_relayEnd.exchange(-1, std::memory_order_acq_rel));
}

LinkSend udpLinkSend(const unsigned char* data, size_t length, int* error) {
  if (!g_relayAttached.load(std::memory_order_acquire)) return LinkSend::kNoRelay;
  const int fd = g_tunEnd.load(std::memory_order_relaxed);
  if (::send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return LinkSend::kSent;
  *error = errno;
  if (*error == EAGAIN || *error == EWOULDBLOCK || *error == ENOBUFS) return LinkSend::kFull;
  return LinkSend::kFailed;
}

int udpLinkRelayFd() {
  return g_relayEnd.load(std::memory_order_acquire);
}

void udpLinkAttachRelay() {
  drop();
  g_relayAttached.store(true, std::memory_order_release);
}

void udpLinkDetachRelay() {
  g_relayAttached.store(false, std::memory_order_release);
  drop();
}

bool udpLinkRelayAttached() {
  return g_relayAttached.load(std::memory_order_acquire);
}

ssize_t udpLinkReceive(unsigned char* buffer, size_t size) {
  return ::recv(g_relayEnd.load(std::memory_order_relaxed), buffer, size, MSG_DONTWAIT);
}
