// The UDP relay's cost per datagram with 1, 100 and 1000 open flows, with traffic on every
// flow and with traffic on one flow while the others stay idle, beside minimal reference
// relays measured in the same run. A datagram is one relayed UDP datagram in either
// direction: out of the tunnel to its destination, or an answer back into the TUN device.
// CPU time is that of the relay's own threads only.
//
// Everything runs in a private network namespace: the relay's control socket on the tunnel
// address, a loopback echo server as the Internet, a datagram socketpair as the TUN device.
// Each case runs for about a second, with a bounded number of datagrams in flight.
//
// Two shapes of traffic: one app socket (one source port) sending to N destinations, and N
// app sockets (N source ports) each sending to a destination of its own. Destination i is
// the echo server's port on 127.1.x.y, an address of its own on the namespace's loopback.
//
// The relay's rows are with the per-flow figures on, as by default; two rows more with them
// off show their cost per datagram ("figures on / off").
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/thread_stats.h"
#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "flows/flow_figures.h"
#include "link/udp_link.h"
#include "tests/support/java_host.h"
#include "tests/support/netns.h"
#include "tests/support/packets.h"
#include "tests/support/sockets.h"
#include "udp/udp_hook_handler.h"

namespace {

using kpxtest::Bytes;

// Datagrams sent ahead of the answers read; KPX_BENCH_IN_FLIGHT overrides it (1 to 256).
size_t IN_FLIGHT = 32;
constexpr int ANSWER_TIMEOUT_MS = 1000;
constexpr uint16_t REFERENCE_PORT = 1339;
constexpr uint16_t WAITING_REFERENCE_PORT = 1340;
constexpr uint16_t ENDPOINT_REFERENCE_PORT = 1341;
constexpr uint16_t FIRST_SOURCE_PORT = 20000;
constexpr uint32_t APP = kpxtest::ip(10, 0, 0, 9);
constexpr size_t MAX_FLOWS = 1000;
constexpr unsigned char FLUSH_MARKER = 0x7E;  // no control message

// One app socket to N destinations, or N app sockets to one destination each.
enum Shape { ONE_APP_SOCKET = 0, APP_SOCKET_PER_FLOW = 1 };
const char* const SHAPE_NAMES[] = {"1sock", "nsock"};

// Destination i: 127.1.0.1 and on, 250 addresses per third byte.
uint32_t peerAddress(size_t i) {
  return kpxtest::ip(127, 1, uint8_t(i / 250), uint8_t(1 + i % 250));
}

double threadCpuSeconds(pthread_t thread) {
  clockid_t clock;
  timespec t{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void growBuffers(int fd) {
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// A loopback echo server on a thread of its own, on every loopback address: it answers from
// the address that each datagram was sent to.
class Echo {
 public:
  Echo() : m_fd(kpxtest::udpSocket(0, 0)), m_port(kpxtest::localPort(m_fd)) {
    growBuffers(m_fd);
    int on = 1;
    setsockopt(m_fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    m_thread = std::thread([this] { run(); });
  }
  ~Echo() {
    m_stop = true;
    int fd = kpxtest::udpSocket(LOOPBACK_ADDRESS, 0);
    kpxtest::sendTo(fd, {0}, LOOPBACK_ADDRESS, m_port);
    close(fd);
    m_thread.join();
    close(m_fd);
  }
  uint16_t port() const { return m_port; }

 private:
  void run() {
    unsigned char buffer[PACKET_BUFFER_SIZE];
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
    while (!m_stop) {
      sockaddr_in from{};
      iovec iov{buffer, sizeof buffer};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ssize_t n = recvmsg(m_fd, &message, 0);
      if (n <= 0) continue;
      // The answer leaves from the address that the datagram came to, which IP_PKTINFO
      // reported, so that a connected upstream socket takes it.
      cmsghdr* info = CMSG_FIRSTHDR(&message);
      if (info && info->cmsg_level == IPPROTO_IP && info->cmsg_type == IP_PKTINFO) {
        auto* pktinfo = reinterpret_cast<in_pktinfo*>(CMSG_DATA(info));
        pktinfo->ipi_spec_dst = pktinfo->ipi_addr;
        pktinfo->ipi_ifindex = 0;
      } else {
        message.msg_control = nullptr;
        message.msg_controllen = 0;
      }
      iov.iov_len = size_t(n);
      sendmsg(m_fd, &message, 0);
    }
  }
  int m_fd;
  uint16_t m_port;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// The least a relay can do: per datagram one recv and one sendto, one thread per direction,
// no flow table, no checks, no fresh headers.
class ReferenceRelay {
 public:
  ReferenceRelay(int tunFd, uint16_t echoPort)
      : m_ctrl(kpxtest::udpSocket(TUN_LOCAL_ADDRESS, REFERENCE_PORT)),
        m_upstream(kpxtest::udpSocket(LOOPBACK_ADDRESS, 0)),
        m_tun(tunFd),
        m_echo(kpxtest::endpoint(LOOPBACK_ADDRESS, echoPort)) {
    growBuffers(m_ctrl);
    growBuffers(m_upstream);
    m_out = std::thread([this] { outgoing(); });
    m_in = std::thread([this] { incoming(); });
  }
  ~ReferenceRelay() {
    shutdown(m_ctrl, SHUT_RDWR);
    shutdown(m_upstream, SHUT_RDWR);
    m_out.join();
    m_in.join();
    close(m_ctrl);
    close(m_upstream);
  }
  double cpuSeconds() {
    return threadCpuSeconds(m_out.native_handle()) + threadCpuSeconds(m_in.native_handle());
  }

 private:
  void outgoing() {
    unsigned char buffer[PACKET_BUFFER_SIZE];
    for (;;) {
      ssize_t n = recv(m_ctrl, buffer, sizeof buffer, 0);
      if (n <= 28) return;
      sendto(m_upstream, buffer + 28, size_t(n) - 28, 0, reinterpret_cast<sockaddr*>(&m_echo),
             sizeof m_echo);
    }
  }
  void incoming() {
    unsigned char buffer[PACKET_BUFFER_SIZE] = {};
    for (;;) {
      ssize_t n = recv(m_upstream, buffer + 28, sizeof buffer - 28, 0);
      if (n <= 0) return;
      send(m_tun, buffer, size_t(n) + 28, 0);
    }
  }
  int m_ctrl, m_upstream, m_tun;
  sockaddr_in m_echo;
  std::thread m_out, m_in;
};

// The same least work on one thread that waits for both sockets with epoll: one wait per
// turn, then one recv and one sendto for each ready socket. It shows what a single-threaded
// relay pays for its wait alone.
class WaitingReferenceRelay {
 public:
  WaitingReferenceRelay(int tunFd, uint16_t echoPort)
      : m_ctrl(kpxtest::udpSocket(TUN_LOCAL_ADDRESS, WAITING_REFERENCE_PORT)),
        m_upstream(kpxtest::udpSocket(LOOPBACK_ADDRESS, 0)),
        m_tun(tunFd),
        m_echo(kpxtest::endpoint(LOOPBACK_ADDRESS, echoPort)) {
    growBuffers(m_ctrl);
    growBuffers(m_upstream);
    m_thread = std::thread([this] { run(); });
  }
  ~WaitingReferenceRelay() {
    m_stop = true;
    m_thread.join();
    close(m_ctrl);
    close(m_upstream);
  }
  double cpuSeconds() { return threadCpuSeconds(m_thread.native_handle()); }

 private:
  void run() {
    int waitSet = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_ctrl;
    epoll_ctl(waitSet, EPOLL_CTL_ADD, m_ctrl, &event);
    event.data.fd = m_upstream;
    epoll_ctl(waitSet, EPOLL_CTL_ADD, m_upstream, &event);
    unsigned char buffer[PACKET_BUFFER_SIZE] = {};
    epoll_event ready[2];
    while (!m_stop) {
      int n = epoll_wait(waitSet, ready, 2, 100);
      for (int i = 0; i < n; ++i) {
        if (ready[i].data.fd == m_ctrl) {
          ssize_t got = recv(m_ctrl, buffer, sizeof buffer, 0);
          if (got > 28)
            sendto(m_upstream, buffer + 28, size_t(got) - 28, 0,
                   reinterpret_cast<sockaddr*>(&m_echo), sizeof m_echo);
        } else {
          ssize_t got = recv(m_upstream, buffer + 28, sizeof buffer - 28, 0);
          if (got > 0) send(m_tun, buffer, size_t(got) + 28, 0);
        }
      }
    }
    close(waitSet);
  }
  int m_ctrl, m_upstream, m_tun;
  sockaddr_in m_echo;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// The least work of a relay that keeps one upstream socket per app endpoint, all opened
// before it runs, on one thread that waits with epoll: the endpoint's socket is found by the
// app's source port in an array, and every ready socket is read with one recvmmsg. The
// datagrams of one read that go out on the same socket go with one sendmmsg, each to the
// destination in its header; each answer is written into the TUN device behind a header
// left as it was, as the other references do.
class EndpointReferenceRelay {
 public:
  explicit EndpointReferenceRelay(int tunFd)
      : m_ctrl(kpxtest::udpSocket(TUN_LOCAL_ADDRESS, ENDPOINT_REFERENCE_PORT)), m_tun(tunFd) {
    growBuffers(m_ctrl);
    m_waitSet = epoll_create1(EPOLL_CLOEXEC);
    watch(m_ctrl, CTRL_KEY);
    for (size_t i = 0; i < MAX_FLOWS; ++i) {
      const int fd = kpxtest::udpSocket(LOOPBACK_ADDRESS, 0);
      if (fd < 0) std::abort();
      growBuffers(fd);
      m_upstream.push_back(fd);
      watch(fd, uint32_t(i));
    }
    m_thread = std::thread([this] { run(); });
  }
  ~EndpointReferenceRelay() {
    m_stop = true;
    m_thread.join();
    for (int fd : m_upstream) close(fd);
    close(m_ctrl);
    close(m_waitSet);
  }
  double cpuSeconds() { return threadCpuSeconds(m_thread.native_handle()); }

 private:
  static constexpr uint32_t CTRL_KEY = UINT32_MAX;
  static constexpr unsigned BATCH = 32;
  static constexpr size_t HEADER = 28;

  void watch(int fd, uint32_t key) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = key;
    epoll_ctl(m_waitSet, EPOLL_CTL_ADD, fd, &event);
  }
  void run() {
    epoll_event ready[64];
    while (!m_stop) {
      const int n = epoll_wait(m_waitSet, ready, 64, 100);
      for (int i = 0; i < n; ++i) {
        if (ready[i].data.u32 == CTRL_KEY)
          fromTunnel();
        else
          fromPeers(m_upstream[ready[i].data.u32]);
      }
    }
  }
  void fromTunnel() {
    for (unsigned i = 0; i < BATCH; ++i) {
      m_iov[i] = {m_buffers[i], sizeof m_buffers[i]};
      m_messages[i] = {};
      m_messages[i].msg_hdr.msg_iov = &m_iov[i];
      m_messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(m_ctrl, m_messages, BATCH, MSG_DONTWAIT, nullptr);
    int runStart = 0;
    size_t runIndex = SIZE_MAX;
    int out = 0;
    for (int i = 0; i < got; ++i) {
      const unsigned char* packet = m_buffers[i];
      const size_t length = m_messages[i].msg_len;
      if (length <= HEADER) continue;
      const size_t index = size_t((packet[20] << 8 | packet[21]) - FIRST_SOURCE_PORT);
      if (index >= m_upstream.size()) continue;
      if (index != runIndex && out > runStart) {
        sendmmsg(m_upstream[runIndex], m_out + runStart, unsigned(out - runStart), 0);
        runStart = out;
      }
      runIndex = index;
      m_to[out] = {};
      m_to[out].sin_family = AF_INET;
      std::memcpy(&m_to[out].sin_addr, packet + 16, 4);
      std::memcpy(&m_to[out].sin_port, packet + 22, 2);
      m_outIov[out] = {m_buffers[i] + HEADER, length - HEADER};
      m_out[out] = {};
      m_out[out].msg_hdr.msg_name = &m_to[out];
      m_out[out].msg_hdr.msg_namelen = sizeof m_to[out];
      m_out[out].msg_hdr.msg_iov = &m_outIov[out];
      m_out[out].msg_hdr.msg_iovlen = 1;
      ++out;
    }
    if (out > runStart)
      sendmmsg(m_upstream[runIndex], m_out + runStart, unsigned(out - runStart), 0);
  }
  void fromPeers(int fd) {
    for (unsigned i = 0; i < BATCH; ++i) {
      m_iov[i] = {m_buffers[i] + HEADER, sizeof m_buffers[i] - HEADER};
      m_messages[i] = {};
      m_messages[i].msg_hdr.msg_iov = &m_iov[i];
      m_messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(fd, m_messages, BATCH, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < got; ++i) send(m_tun, m_buffers[i], m_messages[i].msg_len + HEADER, 0);
  }

  int m_ctrl, m_tun, m_waitSet;
  std::vector<int> m_upstream;  // by app source port, from FIRST_SOURCE_PORT
  unsigned char m_buffers[BATCH][PACKET_BUFFER_SIZE] = {};
  iovec m_iov[BATCH], m_outIov[BATCH];
  mmsghdr m_messages[BATCH], m_out[BATCH];
  sockaddr_in m_to[BATCH];
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Sends tunnelled packets as the TUN loop does and reads the answers from the TUN side.
class Driver {
 public:
  // The library's relay takes its packets over the process's link; the references on
  // their own UDP ports.
  explicit Driver(uint16_t controlPort)
      : m_fd(kpxtest::udpSocket(TUN_LOCAL_ADDRESS, 0)), m_link(controlPort == UDP_CTRL_PORT) {
    if (m_link && !udpLinkOpen()) std::abort();
    sockaddr_in ctrl = kpxtest::endpoint(TUN_LOCAL_ADDRESS, controlPort);
    connect(m_fd, reinterpret_cast<sockaddr*>(&ctrl), sizeof ctrl);
    growBuffers(m_fd);
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, m_tun) != 0) std::abort();
    growBuffers(m_tun[0]);
    growBuffers(m_tun[1]);
  }
  ~Driver() {
    close(m_fd);
    close(m_tun[0]);
    close(m_tun[1]);
  }
  int tunFd() const { return m_tun[0]; }
  uint16_t port() const { return kpxtest::localPort(m_fd); }

  // Flow i goes to destination i, from the one app port or from a port of its own.
  void preparePackets(size_t flows, Shape shape, uint16_t echoPort, size_t payload) {
    m_packets.clear();
    for (size_t i = 0; i < flows; ++i) {
      const uint16_t source = uint16_t(FIRST_SOURCE_PORT + (shape == ONE_APP_SOCKET ? 0 : i));
      m_packets.push_back(kpxtest::udpPacket(APP, source, peerAddress(i), echoPort,
                                             kpxtest::payloadOf(payload, uint8_t(i))));
    }
  }
  bool send(size_t flow) { return sendRaw(m_packets[flow]); }
  bool sendRaw(const Bytes& datagram) {
    if (m_link) {
      int error = 0;
      return udpLinkSend(datagram.data(), datagram.size(), &error) == LinkSend::kSent;
    }
    return ::send(m_fd, datagram.data(), datagram.size(), 0) == ssize_t(datagram.size());
  }
  // Closes every flow of the library's relay: FLUSH on its control socket from this
  // process, then a marker byte that it counts as unknown. It reads its control socket in
  // order, so once the marker is counted the flows are closed. False when it was not
  // counted within two seconds.
  bool flush() {
    const unsigned char flush = 0x01, marker = FLUSH_MARKER;
    std::vector<unsigned int> cells(size_t(ErrorStorage::kCounters));
    ErrorStorage::getAndResetCounters(cells.data());
    if (::send(m_fd, &flush, 1, 0) != 1 || ::send(m_fd, &marker, 1, 0) != 1) return false;
    const size_t cell =
        size_t(ErrorStorage::ERR_UDP_CTRL_UNKNOWN) * ErrorStorage::kColumns + marker;
    for (int i = 0; i < 2000; ++i) {
      ErrorStorage::getAndResetCounters(cells.data());
      if (cells[cell] != 0) return true;
      usleep(1000);
    }
    return false;
  }
  bool receive() {
    pollfd p{m_tun[1], POLLIN, 0};
    if (poll(&p, 1, ANSWER_TIMEOUT_MS) != 1) return false;
    return recv(m_tun[1], m_answer, sizeof m_answer, 0) > 0;
  }
  // Sends one datagram on each of flows, keeping at most IN_FLIGHT unanswered.
  bool openFlows(size_t flows) {
    size_t sent = 0, answered = 0;
    while (answered < flows) {
      while (sent < flows && sent - answered < IN_FLIGHT)
        if (!send(sent++)) return false;
      if (!receive()) return false;
      ++answered;
    }
    return true;
  }
  void drain() {
    while (recv(m_tun[1], m_answer, sizeof m_answer, MSG_DONTWAIT) > 0) {
    }
  }

 private:
  int m_fd;
  bool m_link;
  int m_tun[2];
  std::vector<Bytes> m_packets;
  unsigned char m_answer[PACKET_BUFFER_SIZE];
};

struct World {
  World()
      : relayDriver(UDP_CTRL_PORT),
        referenceDriver(REFERENCE_PORT),
        waitingReferenceDriver(WAITING_REFERENCE_PORT),
        endpointReferenceDriver(ENDPOINT_REFERENCE_PORT) {
    kpxtest::host();
    JNIEnv* env = kpxtest::host().env();
    const int tunFd = relayDriver.tunFd();
    relay = std::thread([=] {
      relayTid = int(syscall(SYS_gettid));
      startHandling(env, tunFd, false, 0);
    });
    reference = std::make_unique<ReferenceRelay>(referenceDriver.tunFd(), echo.port());
    waitingReference =
        std::make_unique<WaitingReferenceRelay>(waitingReferenceDriver.tunFd(), echo.port());
    endpointReference = std::make_unique<EndpointReferenceRelay>(endpointReferenceDriver.tunFd());
    // The relay is up once it answers, and takes packets once it is attached to the link.
    for (int i = 0; i < 5000 && !udpLinkRelayAttached(); ++i) usleep(1000);
    relayDriver.preparePackets(1, APP_SOCKET_PER_FLOW, echo.port(), 8);
    for (int i = 0; i < 100 && !(relayDriver.send(0) && relayDriver.receive()); ++i) {
    }
  }
  ~World() {
    reference.reset();
    waitingReference.reset();
    endpointReference.reset();
    stopHandling();
    relay.join();
  }
  Echo echo;
  Driver relayDriver, referenceDriver, waitingReferenceDriver, endpointReferenceDriver;
  std::thread relay;
  std::atomic<int> relayTid{0};
  std::unique_ptr<ReferenceRelay> reference;
  std::unique_ptr<WaitingReferenceRelay> waitingReference;
  std::unique_ptr<EndpointReferenceRelay> endpointReference;
};

World* g_world = nullptr;
std::map<std::string, std::vector<double>> g_cpuPerDatagram;  // ns per run, by case
std::map<std::string, std::vector<double>> g_rate;            // datagrams/s per run, by case

// Which flows carry the traffic: all in turn, or one while the others stay idle, that one
// being the newest (the head of the flow list) or the oldest (its end: the longest lookup).
enum Traffic { ALL_FLOWS = 0, NEWEST_FLOW = 1, OLDEST_FLOW = 2 };
const char* const TRAFFIC_NAMES[] = {"all", "newest", "oldest"};
// Datagrams per run; every answer must come within ANSWER_TIMEOUT_MS.
constexpr int ITERATIONS = 20000;

// The timed loop: one datagram sent and one answer read per iteration, IN_FLIGHT ahead.
// Returns false when an answer did not come.
template <typename NextFlow>
bool pump(benchmark::State& state, Driver& driver, NextFlow next) {
  for (size_t i = 0; i < IN_FLIGHT; ++i)
    if (!driver.send(next())) return false;
  for (auto _ : state) {
    if (!driver.send(next()) || !driver.receive()) return false;
  }
  for (size_t i = 0; i < IN_FLIGHT; ++i)
    if (!driver.receive()) return false;
  return true;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The figures of one run; wallSeconds is the time of the timed loop.
void report(benchmark::State& state, double cpuSeconds, double wallSeconds,
            const std::string& key) {
  const double datagrams = 2.0 * double(state.iterations());
  state.counters["dgram/s"] = benchmark::Counter(datagrams, benchmark::Counter::kIsRate);
  const double perDatagram = datagrams > 0 ? cpuSeconds * 1e9 / datagrams : 0;
  state.counters["cpu_ns/dgram"] = perDatagram;
  g_cpuPerDatagram[key].push_back(perDatagram);
  if (wallSeconds > 0) g_rate[key].push_back(datagrams / wallSeconds);
}

// A case of the relay; figures: whether its flows have their per-flow figures
// (flows/flow_figures.h), on as by default or off, for the rows that show their cost.
void runRelay(benchmark::State& state, bool figures) {
  setFlowFiguresEnabled(figures);
  const size_t flows = size_t(state.range(0));
  const auto shape = Shape(state.range(1));
  const auto traffic = Traffic(state.range(2));
  const size_t payload = size_t(state.range(3));
  Driver& driver = g_world->relayDriver;
  // A fresh table for every run: FLUSH, then the flows of this case.
  driver.drain();
  if (!driver.flush()) {
    state.SkipWithError("the relay did not take the FLUSH");
    return;
  }
  driver.preparePackets(flows, shape, g_world->echo.port(), payload);
  if (!driver.openFlows(flows)) {
    state.SkipWithError("the relay did not answer while opening the flows");
    return;
  }
  size_t cursor = 0;
  auto next = [&] {
    if (traffic == NEWEST_FLOW) return flows - 1;
    if (traffic == OLDEST_FLOW) return size_t(0);
    return cursor++ % flows;
  };
  const double cpuBefore = threadCpuSeconds(g_world->relay.native_handle());
  const double start = now();
  const bool ok = pump(state, driver, next);
  const double wall = now() - start;
  const double cpu = threadCpuSeconds(g_world->relay.native_handle()) - cpuBefore;
  if (!ok) {
    state.SkipWithError("an answer did not come back");
    driver.drain();
    return;
  }
  setFlowFiguresEnabled(true);
  report(state, cpu, wall,
         std::string(figures ? "relay/" : "relay-no-figures/") + SHAPE_NAMES[shape] + "/" +
             std::to_string(flows) + "/" + TRAFFIC_NAMES[traffic] + "/" + std::to_string(payload));
}

void BM_UdpRelay(benchmark::State& state) {
  runRelay(state, true);
}

void BM_UdpRelayNoFigures(benchmark::State& state) {
  runRelay(state, false);
}

// The two-thread and the one-thread references keep no table: they look at neither the
// source port nor the destination of a datagram, send every one to the echo server on
// 127.0.0.1 and take every answer on their one upstream socket, so that the shape of the
// traffic makes no difference to them. The endpoint reference sends from the app endpoint's
// socket to the datagram's own destination.
template <typename Relay>
void runReference(benchmark::State& state, Driver& driver, Relay& relay, const std::string& key,
                  Shape shape, size_t payload) {
  const size_t flows = size_t(state.range(0));
  driver.drain();
  driver.preparePackets(flows, shape, g_world->echo.port(), payload);
  size_t cursor = 0;
  const double cpuBefore = relay.cpuSeconds();
  const double start = now();
  const bool ok = pump(state, driver, [&] { return cursor++ % flows; });
  const double wall = now() - start;
  const double cpu = relay.cpuSeconds() - cpuBefore;
  if (!ok) {
    state.SkipWithError("an answer did not come back");
    driver.drain();
    return;
  }
  report(state, cpu, wall, key + "/" + std::to_string(flows) + "/" + std::to_string(payload));
}

void BM_ReferenceRelay(benchmark::State& state) {
  runReference(state, g_world->referenceDriver, *g_world->reference, "reference",
               APP_SOCKET_PER_FLOW, size_t(state.range(1)));
}

void BM_WaitingReferenceRelay(benchmark::State& state) {
  runReference(state, g_world->waitingReferenceDriver, *g_world->waitingReference,
               "waiting-reference", APP_SOCKET_PER_FLOW, size_t(state.range(1)));
}

void BM_EndpointReferenceRelay(benchmark::State& state) {
  const auto shape = Shape(state.range(1));
  runReference(state, g_world->endpointReferenceDriver, *g_world->endpointReference,
               std::string("endpoint-reference/") + SHAPE_NAMES[shape], shape,
               size_t(state.range(2)));
}

BENCHMARK(BM_ReferenceRelay)
    ->ArgNames({"flows", "payload"})
    ->Args({1, 100})
    ->Args({100, 100})
    ->Args({1000, 100})
    ->Args({1, 1400})
    ->Iterations(ITERATIONS)
    ->UseRealTime();
BENCHMARK(BM_WaitingReferenceRelay)
    ->ArgNames({"flows", "payload"})
    ->Args({1, 100})
    ->Args({100, 100})
    ->Args({1000, 100})
    ->Args({1, 1400})
    ->Iterations(ITERATIONS)
    ->UseRealTime();
BENCHMARK(BM_EndpointReferenceRelay)
    ->ArgNames({"flows", "shape", "payload"})
    ->ArgsProduct({{1, 100, 1000}, {ONE_APP_SOCKET, APP_SOCKET_PER_FLOW}, {100}})
    ->Iterations(ITERATIONS)
    ->UseRealTime();
BENCHMARK(BM_UdpRelay)
    ->ArgNames({"flows", "shape", "traffic", "payload"})
    ->Args({1, ONE_APP_SOCKET, ALL_FLOWS, 100})
    ->Args({100, ONE_APP_SOCKET, ALL_FLOWS, 100})
    ->Args({1000, ONE_APP_SOCKET, ALL_FLOWS, 100})
    ->Args({1, APP_SOCKET_PER_FLOW, ALL_FLOWS, 100})
    ->Args({1, APP_SOCKET_PER_FLOW, ALL_FLOWS, 1400})
    ->Args({100, APP_SOCKET_PER_FLOW, ALL_FLOWS, 100})
    ->Args({100, APP_SOCKET_PER_FLOW, NEWEST_FLOW, 100})
    ->Args({100, APP_SOCKET_PER_FLOW, OLDEST_FLOW, 100})
    ->Args({1000, APP_SOCKET_PER_FLOW, ALL_FLOWS, 100})
    ->Args({1000, APP_SOCKET_PER_FLOW, NEWEST_FLOW, 100})
    ->Args({1000, APP_SOCKET_PER_FLOW, OLDEST_FLOW, 100})
    ->Iterations(ITERATIONS)
    ->UseRealTime();
BENCHMARK(BM_UdpRelayNoFigures)
    ->ArgNames({"flows", "shape", "traffic", "payload"})
    ->Args({1, APP_SOCKET_PER_FLOW, ALL_FLOWS, 100})
    ->Args({1000, APP_SOCKET_PER_FLOW, ALL_FLOWS, 100})
    ->Iterations(ITERATIONS)
    ->UseRealTime();

double median(std::vector<double> runs) {
  if (runs.empty()) return 0;
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

double ratioOf(const std::map<std::string, std::vector<double>>& figures, const std::string& a,
               const std::string& b) {
  auto x = figures.find(a), y = figures.find(b);
  if (x == figures.end() || y == figures.end()) return 0;
  const double below = median(y->second);
  return below == 0 ? 0 : median(x->second) / below;
}

void printSummary() {
  std::printf(
      "\nCPU per datagram and datagrams/s, relay threads only, median of the runs (targets: "
      "1000 flows <= 1.5x of 1 flow; 1 flow <= 1.10x of the reference)\n");
  for (auto& [key, runs] : g_cpuPerDatagram)
    std::printf("  %-34s %8.0f ns %10.0f dgram/s  (%zu runs)\n", key.c_str(), median(runs),
                median(g_rate[key]), runs.size());
  const struct {
    const char* label;
    const char* measured;
    const char* base;
  } ratios[] = {
      {"1 flow / reference, 100 B", "relay/nsock/1/all/100", "reference/1/100"},
      {"1 flow / reference, 1400 B", "relay/nsock/1/all/1400", "reference/1/1400"},
      {"100 flows / reference, 100 B", "relay/nsock/100/all/100", "reference/100/100"},
      {"1000 flows / reference, 100 B", "relay/nsock/1000/all/100", "reference/1000/100"},
      {"1000 flows, 1 app socket / reference", "relay/1sock/1000/all/100", "reference/1000/100"},
      {"1 flow / waiting reference, 100 B", "relay/nsock/1/all/100", "waiting-reference/1/100"},
      {"1 flow / waiting reference, 1400 B", "relay/nsock/1/all/1400", "waiting-reference/1/1400"},
      {"1000 flows / waiting reference, 100 B", "relay/nsock/1000/all/100",
       "waiting-reference/1000/100"},
      {"1 app socket, 1 flow / endpoint ref.", "relay/1sock/1/all/100",
       "endpoint-reference/1sock/1/100"},
      {"1 app socket, 100 flows / endpoint ref.", "relay/1sock/100/all/100",
       "endpoint-reference/1sock/100/100"},
      {"1 app socket, 1000 flows / endpoint ref.", "relay/1sock/1000/all/100",
       "endpoint-reference/1sock/1000/100"},
      {"N app sockets, 1 flow / endpoint ref.", "relay/nsock/1/all/100",
       "endpoint-reference/nsock/1/100"},
      {"N app sockets, 100 flows / endpoint ref.", "relay/nsock/100/all/100",
       "endpoint-reference/nsock/100/100"},
      {"N app sockets, 1000 flows / endpoint ref.", "relay/nsock/1000/all/100",
       "endpoint-reference/nsock/1000/100"},
      {"100 flows, all busy / 1 flow", "relay/nsock/100/all/100", "relay/nsock/1/all/100"},
      {"100 flows, newest busy / 1 flow", "relay/nsock/100/newest/100", "relay/nsock/1/all/100"},
      {"100 flows, oldest busy / 1 flow", "relay/nsock/100/oldest/100", "relay/nsock/1/all/100"},
      {"1000 flows, all busy / 1 flow", "relay/nsock/1000/all/100", "relay/nsock/1/all/100"},
      {"1000 flows, newest busy / 1 flow", "relay/nsock/1000/newest/100", "relay/nsock/1/all/100"},
      {"1000 flows, oldest busy / 1 flow", "relay/nsock/1000/oldest/100", "relay/nsock/1/all/100"},
      {"1 flow, figures on / off", "relay/nsock/1/all/100", "relay-no-figures/nsock/1/all/100"},
      {"1000 flows, figures on / off", "relay/nsock/1000/all/100",
       "relay-no-figures/nsock/1000/all/100"},
  };
  std::printf("\n  %-42s %10s %10s\n", "ratio (kpx / reference)", "dgram/s", "CPU/dgram");
  for (const auto& r : ratios) {
    const double rate = ratioOf(g_rate, r.measured, r.base);
    const double cpu = ratioOf(g_cpuPerDatagram, r.measured, r.base);
    if (rate == 0 || cpu == 0)
      std::printf("  %-42s %10s %10s\n", r.label, "-", "-");  // a case that was not run
    else
      std::printf("  %-42s %9.2fx %9.2fx\n", r.label, rate, cpu);
  }
}

// Wakeups per minute of the relay thread with an empty table and no traffic: the times it
// went to sleep again (voluntary context switches) over the window.
double idleWakeupsPerMinute(World& world, double seconds) {
  world.relayDriver.drain();
  if (!world.relayDriver.flush()) return -1;
  // Whatever the FLUSH set going settles before the window opens.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long long before = kpxbench::voluntarySwitches(world.relayTid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const long long after = kpxbench::voluntarySwitches(world.relayTid);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (before < 0 || after < 0) return -1;
  return double(after - before) * 60 / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("KPX_LOG_LEVEL", "S", 0);
  if (const char* inFlight = getenv("KPX_BENCH_IN_FLIGHT"))
    IN_FLIGHT = std::min<size_t>(256, std::max<size_t>(1, std::strtoul(inFlight, nullptr, 10)));
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max < 4096 ? files.rlim_max : 4096;
  setrlimit(RLIMIT_NOFILE, &files);
  if (!kpxtest::enterPrivateNetns()) {
    std::fprintf(stderr, "no private network namespace: the benchmark cannot run here\n");
    return 1;
  }
  // --idle_json=FILE: where the idle figure goes, as one JSON object.
  std::string idleJson;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--idle_json=", 12) == 0)
      idleJson = argv[i] + 12;
    else
      args.push_back(argv[i]);
  }
  // Repeated runs in a random order, so that a noisy neighbour spreads over every case.
  char repetitions[] = "--benchmark_repetitions=5";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
  int count = int(args.size());
  benchmark::Initialize(&count, args.data());
  {
    World world;
    g_world = &world;
    benchmark::RunSpecifiedBenchmarks();
    g_world = nullptr;
    const double seconds = 3;
    const double wakeups = idleWakeupsPerMinute(world, seconds);
    std::printf("\nUDP relay idle, empty table: %.1f wakeups per minute (over %.0f s)\n", wakeups,
                seconds);
    if (!idleJson.empty())
      if (std::FILE* f = std::fopen(idleJson.c_str(), "w")) {
        std::fprintf(f, "{\"idle_wakeups_per_minute\": %.2f, \"idle_seconds\": %.1f}\n", wakeups,
                     seconds);
        std::fclose(f);
      }
  }
  benchmark::Shutdown();
  printSummary();
  return 0;
}
