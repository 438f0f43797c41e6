#include "tests/support/loops.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "common/net_constants.h"
#include "link/udp_link.h"
#include "tests/support/java_host.h"
#include "tests/support/log_lines.h"
#include "tests/support/sockets.h"
#include "tun/tun_handler.h"
#include "udp/udp_hook_handler.h"

namespace kpxtest {

Tun::Tun(int type) {
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, m_fds) != 0) std::abort();
}

Tun::~Tun() {
  close(m_fds[0]);
  close(m_fds[1]);
}

bool Tun::read(Bytes& out, int timeoutMs) {
  return receive(m_fds[1], out, timeoutMs);
}

bool Tun::readUntil(const std::function<bool(const Bytes&)>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  Bytes packet;
  while (std::chrono::steady_clock::now() < end)
    if (read(packet, 100) && pred(packet)) return true;
  return false;
}

bool Tun::write(const Bytes& packet) {
  return ::write(m_fds[1], packet.data(), packet.size()) == ssize_t(packet.size());
}

bool Tun::empty() const {
  pollfd p{m_fds[1], POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

void Tun::discard() {
  while (recv(m_fds[1], nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
  }
}

TunLoop::TunLoop() {
  if (!udpLinkOpen()) std::abort();
}

TunLoop::~TunLoop() {
  udpLinkClose();
}

bool TunLoop::send(const Bytes& datagram) {
  int error = 0;
  return udpLinkSend(datagram.data(), datagram.size(), &error) == LinkSend::kSent;
}

ControlSender::ControlSender() : m_fd(udpSocket(TUN_LOCAL_ADDRESS, 0)) {
  sockaddr_in ctrl = endpoint(TUN_LOCAL_ADDRESS, UDP_CTRL_PORT);
  if (m_fd < 0 || connect(m_fd, reinterpret_cast<sockaddr*>(&ctrl), sizeof ctrl) != 0) std::abort();
}

ControlSender::~ControlSender() {
  close(m_fd);
}

bool ControlSender::send(const Bytes& datagram) {
  return ::send(m_fd, datagram.data(), datagram.size(), 0) == ssize_t(datagram.size());
}

Relay::Relay(int tunFd, bool dnsRedirect, int dnsPort, bool waitUp) {
  JNIEnv* env = host().env();
  m_thread = std::thread([=] { startHandling(env, tunFd, dnsRedirect, dnsPort); });
  if (waitUp && !relayLog.waitFor("Going Up")) std::abort();
}

Relay::~Relay() {
  stop();
}

void Relay::stop() {
  if (!m_thread.joinable()) return;
  stopHandling();
  m_thread.join();
}

TunLoopThread::TunLoopThread(Tun& tun) : m_tun(tun) {
  JNIEnv* env = host().env();
  const int fd = tun.tunFd();
  m_thread = std::thread([env, fd] {
    Java_com_kestrin_kpx_NativeTunPacketHandler_startTunHandling(env, nullptr, fd);
  });
  // From the moment the run is live a stop request ends it.
  if (!waitUntil([] { return g_tunRuns.live(); })) std::abort();
}

TunLoopThread::~TunLoopThread() {
  stop();
}

void TunLoopThread::stop() {
  if (!m_thread.joinable()) return;
  Java_com_kestrin_kpx_NativeTunPacketHandler_stopTunHandling(host().env(), nullptr);
  m_tun.write({});
  m_thread.join();
  // A wake that the loop ended without reading would be the next run's first read, and an
  // empty read counts as a failed one: take it back.
  char byte;
  while (recv(m_tun.tunFd(), &byte, sizeof byte, MSG_DONTWAIT) == 0) {
  }
}

}  // namespace kpxtest
