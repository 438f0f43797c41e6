// Bulk TCP through a real TUN device at several MTUs, one stream each way, over IPv4 and over
// IPv6, through the TUN loop and a native proxy, beside two minimal reference loops on the same
// device in the same run:
//   - "poll": one poll, one read and one write per packet;
//   - "drain": one wait, then read until EAGAIN (at most DRAIN_BURST packets), then wait again.
// Both references rewrite each segment as the redirect needs (addresses and ports, both
// checksums updated incrementally) and check nothing else: the least a loop can do.
// Beside them: the proxy alone, the same transfer over loopback without the TUN device, which
// shows that the proxy is not what limits the tunnel. Figures: Gbit/s at the receiving end,
// CPU time of the loop thread (user and system) per KiB moved, and the share of the window in
// which that thread was on a CPU. Then the TUN loop on one CPU with the proxy's threads, at MTU
// 1500 over IPv4 (as a phone with few cores runs them): each thread pinned with
// sched_setaffinity, the loop's nice value (what Android's Process.setThreadPriority sets) at 0
// and higher priorities, or the proxy's at a lower one, beside the loop on a CPU of its own;
// figures: Gbit/s, the packets the TUN device dropped because its queue was full and the TCP
// segments retransmitted, per 5 s. Last, the TUN loop's wakeups per minute while the tunnel is
// idle.
//
// With --json FILE it also writes each row to FILE as one JSON object a line.
// KPX_BULK_ROUNDS (default 3: odd, so that the median is the middle round, not the best of two) and
// KPX_BULK_SECONDS (default 0.8) set the rounds per case and the measured window
// (KPX_SHARED_SECONDS, default 1.5, that of the shared-CPU cases); KPX_IDLE_SECONDS (default 3) the
// idle measurement. KPX_BULK_ONLY, when set, keeps the cases whose MTU, family (v4, v6) and
// direction all appear in it, for profiling one case: "9000 v4 download".
//
// Needs root. Everything happens in a network namespace of its own, made at start: lo, and
// one TUN device holding TUN_LOCAL_ADDRESS with REDIRECT_ADDRESS and 198.51.100.0/24 routed
// into it, and TUN_LOCAL_ADDRESS6 with REDIRECT_ADDRESS6 and 2001:db8:5::/64. The client
// connects to 198.51.100.7:5001 (or [2001:db8:5::7]:5001); the loop redirects it to the proxy
// on TUN_LOCAL_ADDRESS:TCP_PROXY_PORT (or [TUN_LOCAL_ADDRESS6]:TCP_PROXY_PORT), which connects
// to the server on 127.0.0.1:5001 (or [::1]:5001). Nothing leaves the namespace. Every socket has
// one-second timeouts, so every thread ends within about a second of the end of its case, whatever
// the loop did.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/thread_stats.h"
#include "bench/tun/tun_device.h"
#include "bridge/jni_utils.h"
#include "common/net_constants.h"
#include "common/net_constants6.h"
#include "tests/support/fake_jni.h"
#include "tun/tun_handler.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDevice = "kpxbulk0";
constexpr uint32_t kServer = 0xC6336407;  // 198.51.100.7, routed into the TUN device
constexpr Ipv6Address kServer6 = {        // 2001:db8:5::7, routed into the TUN device
    {0x20, 0x01, 0x0d, 0xb8, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07}};
constexpr Ipv6Address kLoopback6 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
constexpr uint16_t kServerPort = 5001;
constexpr size_t kIoBuffer = 256 * 1024;
constexpr int DRAIN_BURST = 64;
constexpr size_t LARGEST_PACKET = 65535;
constexpr int kMtus[] = {1500, 9000, 65535};

int g_rounds = 3;
double g_window = 0.8;
double g_idleSeconds = 3;
double g_sharedWindow = 1.5;

sockaddr_in inet(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  return a;
}

enum class Family { kIpv4, kIpv6 };

const char* familyName(Family family) {
  return family == Family::kIpv4 ? "ipv4" : "ipv6";
}

// A socket address of either family.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;

  Endpoint(uint32_t ip, uint16_t port) {
    const sockaddr_in a = inet(ip, port);
    std::memcpy(&address, &a, sizeof a);
    length = sizeof a;
  }
  Endpoint(const Ipv6Address& ip, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    std::memcpy(a.sin6_addr.s6_addr, ip.bytes, sizeof a.sin6_addr.s6_addr);
    std::memcpy(&address, &a, sizeof a);
    length = sizeof a;
  }
  int family() const { return address.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// Where the client connects: the server's address, routed into the TUN device.
Endpoint serverThroughTun(Family family) {
  return family == Family::kIpv4 ? Endpoint(kServer, kServerPort) : Endpoint(kServer6, kServerPort);
}

// Where the server listens and the proxy connects to.
Endpoint serverOnLoopback(Family family) {
  return family == Family::kIpv4 ? Endpoint(LOOPBACK_ADDRESS, kServerPort)
                                 : Endpoint(kLoopback6, kServerPort);
}

Endpoint proxyAddress(Family family) {
  return family == Family::kIpv4 ? Endpoint(TUN_LOCAL_ADDRESS, TCP_PROXY_PORT)
                                 : Endpoint(TUN_LOCAL_ADDRESS6, TCP_PROXY_PORT);
}

void setTimeouts(int fd) {
  timeval t{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

int listenOn(const Endpoint& at) {
  const int fd = socket(at.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (at.family() == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // A fresh IPv6 address stays tentative until the kernel's address work has run, even
  // without duplicate address detection: until then bind refuses it. Tried again for a few
  // seconds at most.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int bound = bind(fd, at.get(), at.length);
  while (bound != 0 && errno == EADDRNOTAVAIL && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bound = bind(fd, at.get(), at.length);
  }
  if (bound != 0 || listen(fd, 16) != 0) {
    std::fprintf(stderr, "tun_bulk_bench: listen: %s\n", std::strerror(errno));
    std::exit(1);
  }
  setTimeouts(fd);
  return fd;
}

int connectTo(const Endpoint& to) {
  const int fd = socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  setTimeouts(fd);
  if (connect(fd, to.get(), to.length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Where the threads of a case run and at what nice value. Unpinned (the default), every thread
// may run on any CPU at nice 0; pinned, the loop thread runs on loopCpu and the proxy's on
// proxyCpu, at their nice values, and the client and the server on every other CPU. main sets
// it between cases; each thread places itself when it starts.
struct Placement {
  std::atomic<bool> pinned{false};
  std::atomic<int> loopCpu{0};
  std::atomic<int> proxyCpu{0};
  std::atomic<int> loopNice{0};
  std::atomic<int> proxyNice{0};
  cpu_set_t all{};   // the CPUs the process was given, set once at start
  cpu_set_t ends{};  // the same but loopCpu and proxyCpu, set with them
};
Placement g_placement;

enum class Role { kLoop, kProxy, kEnds };

void place(Role role) {
  cpu_set_t set = g_placement.all;
  int nice = 0;
  if (g_placement.pinned) {
    if (role == Role::kEnds) {
      set = g_placement.ends;
    } else {
      const int cpu =
          role == Role::kLoop ? g_placement.loopCpu.load() : g_placement.proxyCpu.load();
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      nice = role == Role::kLoop ? g_placement.loopNice : g_placement.proxyNice;
    }
  }
  sched_setaffinity(0, sizeof set, &set);
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
}

// The threads and sockets of one case; the case's end stops and joins them.
struct CaseState {
  std::atomic<bool> stop{false};
  std::atomic<unsigned long long> received{0};  // bytes that reached the receiving end
  std::mutex mutex;
  std::vector<std::thread> threads;
  std::vector<int> sockets;

  void spawn(std::thread t) {
    std::lock_guard<std::mutex> lock(mutex);
    threads.push_back(std::move(t));
  }
  void own(int fd) {
    std::lock_guard<std::mutex> lock(mutex);
    sockets.push_back(fd);
  }
  // Ends every thread of the case. Threads may add threads while it runs: it joins until
  // none is left.
  void finish() {
    stop = true;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (int fd : sockets) shutdown(fd, SHUT_RDWR);
    }
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard<std::mutex> lock(mutex);
        batch.swap(threads);
      }
      if (batch.empty()) break;
      for (auto& t : batch) t.join();
    }
    // Closed with a reset, which drops what the socket still had to send: segments of an ended
    // case that the kernel sends again would fill the TUN device's queue under the next case
    // and drop its SYN.
    const linger reset{1, 0};
    std::lock_guard<std::mutex> lock(mutex);
    for (int fd : sockets) {
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(fd);
    }
    sockets.clear();
    stop = false;
    received = 0;
  }
};

CaseState g_case;

// Sends until the case ends.
void source(int fd) {
  place(Role::kEnds);
  std::vector<char> data(kIoBuffer, 'k');
  while (!g_case.stop) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
  }
}

// Receives and counts until the case ends or the peer closes.
void sink(int fd) {
  place(Role::kEnds);
  std::vector<char> data(kIoBuffer);
  while (!g_case.stop) {
    const ssize_t n = recv(fd, data.data(), data.size(), 0);
    if (n > 0) g_case.received += static_cast<unsigned long long>(n);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

// Copies one direction of a proxied connection until either side ends.
void pump(int from, int to) {
  place(Role::kProxy);
  std::vector<char> data(kIoBuffer);
  while (!g_case.stop) {
    const ssize_t n = recv(from, data.data(), data.size(), 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    for (ssize_t done = 0; done < n && !g_case.stop;) {
      const ssize_t w = send(to, data.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
      if (w > 0) done += w;
      if (w < 0 && errno != EAGAIN && errno != EINTR) return;
    }
  }
  shutdown(to, SHUT_WR);
}

// Accepts until the process ends, handing each connection to serve on a thread of the case.
template <typename Serve>
void acceptLoop(int listener, Serve serve) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    setTimeouts(fd);
    g_case.own(fd);
    g_case.spawn(std::thread([=] { serve(fd); }));
  }
}

// The server: the first byte says what the client wants, 'u' to send to it, 'd' to receive.
void serve(int fd) {
  char mode = 0;
  while (!g_case.stop && recv(fd, &mode, 1, 0) < 0 && errno == EAGAIN) {
  }
  if (mode == 'u') sink(fd);
  if (mode == 'd') source(fd);
}

// The native proxy: every connection goes to the server, of the same family, one thread each
// way.
void proxyTo(int fd, Family family) {
  const int upstream = connectTo(serverOnLoopback(family));
  if (upstream < 0) return;
  g_case.own(upstream);
  g_case.spawn(std::thread([=] { pump(upstream, fd); }));
  pump(fd, upstream);
}

void proxy4(int fd) {
  proxyTo(fd, Family::kIpv4);
}

void proxy6(int fd) {
  proxyTo(fd, Family::kIpv6);
}

// The reference loops' rewrite: the least the redirect needs.
class Redirect {
 public:
  // Rewrites a TCP segment in place; false for anything else, or an answer to an unknown
  // port.
  bool rewrite(unsigned char* p, size_t n) {
    if (n > 0 && p[0] >> 4 == 6) return rewrite6(p, n);
    if (n < 40 || p[9] != 6) return false;
    const size_t h = (p[0] & 0x0Fu) * 4u;
    if (h < 20 || n < h + 20) return false;
    unsigned char* tcp = p + h;
    Delta addresses, ports;
    if (get32(p + 16) != REDIRECT_ADDRESS) {
      const uint16_t port = get16(tcp);
      m_peers[port] = {get32(p + 16), get16(tcp + 2)};
      addresses.put32(p + 12, REDIRECT_ADDRESS);
      addresses.put32(p + 16, TUN_LOCAL_ADDRESS);
      ports.put16(tcp + 2, TCP_PROXY_PORT);
    } else {
      const Peer peer = m_peers[get16(tcp + 2)];
      if (peer.address == 0) return false;
      addresses.put32(p + 12, peer.address);
      addresses.put32(p + 16, TUN_LOCAL_ADDRESS);
      ports.put16(tcp, peer.port);
    }
    apply(p + 10, addresses.sum);
    apply(tcp + 16, addresses.sum + ports.sum);
    return true;
  }

 private:
  // The same over IPv6: a fixed 40-byte header followed by TCP (no extension headers), no
  // header checksum; the addresses go into the TCP checksum's pseudo-header.
  bool rewrite6(unsigned char* p, size_t n) {
    if (n < 60 || p[6] != 6) return false;
    unsigned char* tcp = p + 40;
    Delta delta;
    if (std::memcmp(p + 24, REDIRECT_ADDRESS6.bytes, 16) != 0) {
      Peer6& peer = m_peers6[get16(tcp)];
      std::memcpy(peer.address.bytes, p + 24, 16);
      peer.port = get16(tcp + 2);
      peer.known = true;
      delta.put128(p + 8, REDIRECT_ADDRESS6);
      delta.put128(p + 24, TUN_LOCAL_ADDRESS6);
      delta.put16(tcp + 2, TCP_PROXY_PORT);
    } else {
      const Peer6& peer = m_peers6[get16(tcp + 2)];
      if (!peer.known) return false;
      delta.put128(p + 8, peer.address);
      delta.put128(p + 24, TUN_LOCAL_ADDRESS6);
      delta.put16(tcp, peer.port);
    }
    apply(tcp + 16, delta.sum);
    return true;
  }

  struct Peer {
    uint32_t address = 0;
    uint16_t port = 0;
  };
  struct Peer6 {
    Ipv6Address address{};
    uint16_t port = 0;
    bool known = false;
  };
  // The change of a checksummed sum when fields are replaced (RFC 1624): ~old + new.
  struct Delta {
    uint32_t sum = 0;
    void put16(unsigned char* at, uint16_t value) {
      sum += static_cast<uint16_t>(~get16(at));
      sum += value;
      at[0] = static_cast<unsigned char>(value >> 8);
      at[1] = static_cast<unsigned char>(value);
    }
    void put32(unsigned char* at, uint32_t value) {
      put16(at, static_cast<uint16_t>(value >> 16));
      put16(at + 2, static_cast<uint16_t>(value));
    }
    void put128(unsigned char* at, const Ipv6Address& value) {
      for (int i = 0; i < 16; i += 2)
        put16(at + i, static_cast<uint16_t>(value.bytes[i] << 8 | value.bytes[i + 1]));
    }
  };
  static uint16_t get16(const unsigned char* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
  }
  static uint32_t get32(const unsigned char* at) {
    return static_cast<uint32_t>(get16(at)) << 16 | get16(at + 2);
  }
  static void apply(unsigned char* field, uint32_t delta) {
    uint32_t s = static_cast<uint16_t>(~get16(field)) + delta;
    while (s >> 16) s = (s & 0xFFFFu) + (s >> 16);
    const uint16_t sum = static_cast<uint16_t>(~s);
    field[0] = static_cast<unsigned char>(sum >> 8);
    field[1] = static_cast<unsigned char>(sum);
  }
  Peer m_peers[65536];
  Peer6 m_peers6[65536];
};

enum class Loop { kPoll, kDrain, kKpx, kNone };
const char* loopName(Loop loop) {
  switch (loop) {
    case Loop::kPoll:
      return "poll";
    case Loop::kDrain:
      return "drain";
    case Loop::kKpx:
      return "kpx";
    case Loop::kNone:
      break;
  }
  return "proxy-alone";
}

// One packet each: poll, read, rewrite, write.
void pollLoop(int tunFd, int stopFd, Redirect& redirect, unsigned char* buffer) {
  for (;;) {
    pollfd fds[2] = {{tunFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const ssize_t n = read(tunFd, buffer, LARGEST_PACKET);
    if (n > 0 && redirect.rewrite(buffer, static_cast<size_t>(n)))
      (void)!write(tunFd, buffer, static_cast<size_t>(n));
  }
}

// One wait, then every packet that is there (up to DRAIN_BURST), on a non-blocking
// descriptor.
void drainLoop(int tunFd, int stopFd, Redirect& redirect, unsigned char* buffer) {
  for (;;) {
    pollfd fds[2] = {{tunFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    for (int i = 0; i < DRAIN_BURST; ++i) {
      const ssize_t n = read(tunFd, buffer, LARGEST_PACKET);
      if (n < 0) break;
      if (n > 0 && redirect.rewrite(buffer, static_cast<size_t>(n)))
        (void)!write(tunFd, buffer, static_cast<size_t>(n));
    }
  }
}

// A loop on a thread of its own, from start to stop.
class RunningLoop {
 public:
  RunningLoop(Loop loop, int tunFd, kpxtest::FakeJvm& jvm)
      : m_loop(loop), m_tunFd(tunFd), m_jvm(jvm) {
    if (loop == Loop::kNone) return;
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    m_flags = fcntl(tunFd, F_GETFL);
    m_thread = std::thread([this] { run(); });
    while (m_tid.load() == 0) std::this_thread::yield();
  }
  ~RunningLoop() {
    if (m_loop == Loop::kNone) return;
    if (m_loop == Loop::kKpx) {
      Java_com_kestrin_kpx_NativeTunPacketHandler_stopTunHandling(m_jvm.env(), nullptr);
      wakeKpx();
    } else {
      const uint64_t one = 1;
      (void)!write(m_stopFd, &one, sizeof one);
    }
    m_thread.join();
    close(m_stopFd);
    // The library restores the flags itself; the references restore what they changed.
    if (m_loop != Loop::kKpx) fcntl(m_tunFd, F_SETFL, m_flags);
  }
  double cpuSeconds() {
    return m_loop == Loop::kNone ? 0 : kpxbench::threadCpuSeconds(m_thread.native_handle());
  }
  int tid() const { return m_tid; }

 private:
  void run() {
    place(Role::kLoop);
    m_tid = static_cast<int>(syscall(SYS_gettid));
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[LARGEST_PACKET]);
    if (m_loop == Loop::kKpx) {
      Java_com_kestrin_kpx_NativeTunPacketHandler_startTunHandling(m_jvm.env(), nullptr, m_tunFd);
      return;
    }
    if (m_loop == Loop::kDrain) {
      fcntl(m_tunFd, F_SETFL, m_flags | O_NONBLOCK);
      drainLoop(m_tunFd, m_stopFd, m_redirect, buffer.get());
    } else {
      pollLoop(m_tunFd, m_stopFd, m_redirect, buffer.get());
    }
  }
  // A loop that waits with a timeout sees its stop at the next packet or the timeout: one
  // datagram into the device wakes it at once.
  static void wakeKpx() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = inet(kServer, 9);
    sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(fd);
  }

  Loop m_loop;
  int m_tunFd;
  kpxtest::FakeJvm& m_jvm;
  int m_stopFd = -1;
  int m_flags = 0;
  std::atomic<int> m_tid{0};
  Redirect m_redirect;
  std::thread m_thread;
};

struct Figures {
  double gbitPerSecond = 0;
  double cpuNsPerKiB = 0;
  double busyShare = 0;         // CPU time of the loop thread / wall time
  double tunDropsPer5s = 0;     // packets the TUN device dropped, its queue full
  double retransmitsPer5s = 0;  // TCP segments sent again, in the namespace
};

// Packets that the device dropped on their way to its reader (its transmit queue was full),
// in the process's namespace; -1 when /proc cannot tell.
long long tunDrops() {
  std::ifstream dev("/proc/self/net/dev");
  std::string line;
  while (std::getline(dev, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream name(line.substr(0, colon));
    std::string device;
    name >> device;
    if (device != kDevice) continue;
    // Receive: bytes packets errs drop fifo frame compressed multicast; then transmit: bytes
    // packets errs drop.
    std::istringstream fields(line.substr(colon + 1));
    long long value = -1;
    for (int i = 0; i < 12 && fields >> value;) ++i;
    return fields ? value : -1;
  }
  return -1;
}

// The TCP segments retransmitted in the process's namespace (RetransSegs); -1 when /proc cannot
// tell.
long long tcpRetransmits() {
  std::ifstream snmp("/proc/self/net/snmp");
  std::string names, values;
  while (std::getline(snmp, names)) {
    if (names.rfind("Tcp:", 0) != 0 || !std::getline(snmp, values)) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "RetransSegs") return std::atoll(value.c_str());
  }
  return -1;
}

// One transfer: connect, warm up, measure the window, end everything.
Figures transfer(Loop loop, Family family, bool upload, int tunFd, kpxtest::FakeJvm& jvm) {
  auto running = std::make_unique<RunningLoop>(loop, tunFd, jvm);
  Figures f;
  const int client =
      connectTo(loop == Loop::kNone ? proxyAddress(family) : serverThroughTun(family));
  if (client >= 0) {
    g_case.own(client);
    const char mode = upload ? 'u' : 'd';
    if (send(client, &mode, 1, MSG_NOSIGNAL) == 1) {
      g_case.spawn(std::thread([=] { upload ? source(client) : sink(client); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const unsigned long long b0 = g_case.received;
      const double c0 = running->cpuSeconds();
      const long long d0 = tunDrops(), r0 = tcpRetransmits();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(g_window));
      const unsigned long long b1 = g_case.received;
      const double c1 = running->cpuSeconds();
      const long long d1 = tunDrops(), r1 = tcpRetransmits();
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      const double bytes = static_cast<double>(b1 - b0);
      f.gbitPerSecond = bytes * 8 / seconds / 1e9;
      f.cpuNsPerKiB = bytes > 0 ? (c1 - c0) * 1e9 / (bytes / 1024) : 0;
      f.busyShare = (c1 - c0) / seconds;
      f.tunDropsPer5s = static_cast<double>(d1 - d0) * 5 / seconds;
      f.retransmitsPer5s = static_cast<double>(r1 - r0) * 5 / seconds;
    }
  }
  g_case.finish();
  running.reset();
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Whether the case is one that KPX_BULK_ONLY keeps (every case when it is unset).
bool selected(int mtu, const char* family, const char* direction) {
  const char* only = std::getenv("KPX_BULK_ONLY");
  if (only == nullptr) return true;
  const std::string text = only;
  return text.find(std::to_string(mtu)) != std::string::npos &&
         text.find(family) != std::string::npos && text.find(direction) != std::string::npos;
}

double envNumber(const char* name, double fallback, double low, double high) {
  const char* text = std::getenv(name);
  if (!text) return fallback;
  const double v = std::strtod(text, nullptr);
  return std::min(high, std::max(low, v));
}

// The cases of the TUN loop on one CPU with the proxy's threads: the loop's and the proxy's nice
// values (Android's Process.setThreadPriority constants in brackets), beside the loop on a CPU
// of its own.
struct SharedCpuCase {
  const char* name;
  bool ownCpu;
  int loopNice;
  int proxyNice;
};
constexpr SharedCpuCase kSharedCpuCases[] = {
    {"own CPU, nice 0", true, 0, 0},
    {"one CPU, nice 0", false, 0, 0},
    {"one CPU, loop -4 (DISPLAY)", false, -4, 0},
    {"one CPU, loop -8 (URGENT_DISPLAY)", false, -8, 0},
    {"one CPU, loop -19 (URGENT_AUDIO)", false, -19, 0},
    {"one CPU, proxy +9", false, 0, 9},
    {"one CPU, proxy +10 (BACKGROUND)", false, 0, 10},
};

// Runs the shared-CPU cases at MTU 1500 over IPv4 with the TUN loop, both directions, and
// prints and writes their figures. Needs three CPUs: the loop's, the proxy's (the same one in
// the shared cases) and one for the client and the server.
void sharedCpuCases(int tunFd, kpxtest::FakeJvm& jvm, std::FILE* json) {
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &g_placement.all)) cpus.push_back(c);
  if (cpus.size() < 3) {
    std::printf("TUN loop beside the proxy on one CPU: skipped, %zu CPUs\n", cpus.size());
    return;
  }
  // The queue of a TUN device as the kernel makes it, Android's VpnService's included (500
  // packets), for these cases only.
  if (!kpxbench::setMtu(kDevice, 1500) || !kpxbench::setQueueLength(kDevice, 500)) return;
  const double window = g_window;
  g_window = g_sharedWindow;
  std::printf(
      "\nThe TUN loop beside the proxy's threads on one CPU, MTU 1500, IPv4 (pinned with\n"
      "sched_setaffinity; the client and the server on the other CPUs); per 5 s: packets the TUN\n"
      "device dropped (its queue of 500 full) and TCP segments retransmitted; medians of %d\n"
      "rounds of %.1f s\n",
      g_rounds, g_window);
  std::printf("%-9s %-34s %9s %10s %10s %6s\n", "direction", "placement", "Gbit/s", "drops/5s",
              "retrans/5s", "busy");
  for (bool upload : {true, false}) {
    const char* direction = upload ? "upload" : "download";
    if (!selected(1500, "v4", direction)) continue;
    for (const SharedCpuCase& c : kSharedCpuCases) {
      const int loopCpu = cpus.back();
      const int proxyCpu = c.ownCpu ? cpus[cpus.size() - 2] : loopCpu;
      g_placement.loopCpu = loopCpu;
      g_placement.proxyCpu = proxyCpu;
      g_placement.loopNice = c.loopNice;
      g_placement.proxyNice = c.proxyNice;
      g_placement.ends = g_placement.all;
      CPU_CLR(loopCpu, &g_placement.ends);
      CPU_CLR(proxyCpu, &g_placement.ends);
      g_placement.pinned = true;
      std::vector<double> rate, drops, retransmits, busy;
      for (int round = 0; round < g_rounds; ++round) {
        const Figures f = transfer(Loop::kKpx, Family::kIpv4, upload, tunFd, jvm);
        rate.push_back(f.gbitPerSecond);
        drops.push_back(f.tunDropsPer5s);
        retransmits.push_back(f.retransmitsPer5s);
        busy.push_back(f.busyShare);
      }
      g_placement.pinned = false;
      std::printf("%-9s %-34s %9.2f %10.0f %10.0f %5.0f%%\n", direction, c.name, median(rate),
                  median(drops), median(retransmits), 100 * median(busy));
      if (json)
        std::fprintf(json,
                     "{\"shared_cpu\": \"%s\", \"own_cpu\": %s, \"loop_nice\": %d, "
                     "\"proxy_nice\": %d, \"direction\": \"%s\", \"gbit_per_s\": %.4f, "
                     "\"tun_drops_per_5s\": %.0f, \"retransmits_per_5s\": %.0f, "
                     "\"busy_share\": %.4f}\n",
                     c.name, c.ownCpu ? "true" : "false", c.loopNice, c.proxyNice, direction,
                     median(rate), median(drops), median(retransmits), median(busy));
    }
  }
  g_window = window;
  kpxbench::setQueueLength(kDevice, 1000);
}

// Wakeups per minute of the TUN loop while nothing moves: the times its thread went to
// sleep again over the idle window.
double idleWakeupsPerMinute(int tunFd, kpxtest::FakeJvm& jvm) {
  RunningLoop loop(Loop::kKpx, tunFd, jvm);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long long before = kpxbench::voluntarySwitches(loop.tid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(g_idleSeconds));
  const long long after = kpxbench::voluntarySwitches(loop.tid());
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (before < 0 || after < 0) return -1;
  return static_cast<double>(after - before) * 60 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::FILE* json = nullptr;
  if (argc == 3 && std::strcmp(argv[1], "--json") == 0) {
    json = std::fopen(argv[2], "w");
    if (!json) return std::perror(argv[2]), 1;
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: tun_bulk_bench [--json FILE]\n");
    return 2;
  }
  if (geteuid() != 0) {
    std::printf("tun_bulk_bench: skipped: needs root for a TUN device in a private namespace\n");
    return 0;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    std::printf("tun_bulk_bench: skipped: no private network namespace (%s)\n", strerror(errno));
    return 0;
  }
  g_rounds = static_cast<int>(envNumber("KPX_BULK_ROUNDS", 3, 1, 20));
  g_window = envNumber("KPX_BULK_SECONDS", 0.8, 0.2, 10);
  g_idleSeconds = envNumber("KPX_IDLE_SECONDS", 3, 1, 60);
  g_sharedWindow = envNumber("KPX_SHARED_SECONDS", 1.5, 0.2, 10);
  sched_getaffinity(0, sizeof g_placement.all, &g_placement.all);
  if (!kpxbench::noLinkLocal6()) return 1;
  const int tunFd = kpxbench::openTun(kDevice);
  if (tunFd < 0) {
    std::printf("tun_bulk_bench: skipped: no TUN device (%s)\n", strerror(errno));
    return 0;
  }
  if (!kpxbench::loopbackUp() || !kpxbench::configureTun(kDevice, kMtus[0], 1000) ||
      !kpxbench::configureTun6(kDevice))
    return 1;

  kpxtest::FakeJvm jvm;
  JNIUtils::SocketException = jvm.localClass("java/net/SocketException");
  for (Family family : {Family::kIpv4, Family::kIpv6}) {
    const int server = listenOn(serverOnLoopback(family));
    const int proxyListener = listenOn(proxyAddress(family));
    std::thread(acceptLoop<void (*)(int)>, server, &serve).detach();
    std::thread(acceptLoop<void (*)(int)>, proxyListener,
                family == Family::kIpv4 ? &proxy4 : &proxy6)
        .detach();
  }

  std::printf("Bulk TCP, one stream, through a TUN device and a native proxy\n");
  std::printf(
      "%d rounds of %.1f s per case, loops in turn; Gbit/s at the receiving end; CPU of the\n"
      "loop thread per KiB and its busy share; ratio: kpx / drain reference (medians)\n",
      g_rounds, g_window);
  std::printf("%-4s %-6s %-9s %-12s %9s %12s %6s %8s\n", "IP", "MTU", "direction", "loop", "Gbit/s",
              "CPU ns/KiB", "busy", "ratio");
  const Loop loops[] = {Loop::kPoll, Loop::kDrain, Loop::kKpx, Loop::kNone};
  for (int mtu : kMtus) {
    if (!kpxbench::setMtu(kDevice, mtu)) return 1;
    for (Family family : {Family::kIpv4, Family::kIpv6})
      for (bool upload : {true, false}) {
        const char* direction = upload ? "upload" : "download";
        const char* ip = family == Family::kIpv4 ? "v4" : "v6";
        if (!selected(mtu, ip, direction)) continue;
        std::vector<double> rate[4], cpu[4], busy[4];
        for (int round = 0; round < g_rounds; ++round)
          for (int l = 0; l < 4; ++l) {
            if (loops[l] == Loop::kNone && round > 0) continue;
            const Figures f = transfer(loops[l], family, upload, tunFd, jvm);
            rate[l].push_back(f.gbitPerSecond);
            cpu[l].push_back(f.cpuNsPerKiB);
            busy[l].push_back(f.busyShare);
          }
        const double drain = median(rate[1]);
        for (int l = 0; l < 4; ++l) {
          const double r = median(rate[l]);
          const double ratio = drain > 0 ? r / drain : 0;
          std::printf("%-4s %-6d %-9s %-12s %9.2f %12.0f %5.0f%% %7.2fx\n", ip, mtu, direction,
                      loopName(loops[l]), r, median(cpu[l]), 100 * median(busy[l]), ratio);
          if (json)
            std::fprintf(json,
                         "{\"family\": \"%s\", \"mtu\": %d, \"direction\": \"%s\", "
                         "\"loop\": \"%s\", \"gbit_per_s\": %.4f, \"cpu_ns_per_kib\": %.1f, "
                         "\"busy_share\": %.4f}\n",
                         familyName(family), mtu, direction, loopName(loops[l]), r, median(cpu[l]),
                         median(busy[l]));
        }
      }
  }
  sharedCpuCases(tunFd, jvm, json);
  const double wakeups = idleWakeupsPerMinute(tunFd, jvm);
  std::printf("TUN loop idle: %.1f wakeups per minute (over %.0f s)\n", wakeups, g_idleSeconds);
  if (json) {
    std::fprintf(json, "{\"idle_wakeups_per_minute\": %.2f, \"idle_seconds\": %.1f}\n", wakeups,
                 g_idleSeconds);
    std::fclose(json);
  }
  std::fflush(stdout);
  // The accept threads wait for good; the process ends with them.
  std::_Exit(0);
}
