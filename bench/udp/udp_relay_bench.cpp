// The UDP relay's cost per datagram with 1, 100 and 1000 open flows, with traffic on every
// flow and with traffic on one flow while the others stay idle, beside a minimal reference
// relay measured in the same run. A datagram is one relayed UDP datagram in either
// direction: out of the tunnel to its destination, or an answer back into the TUN device.
// CPU time is that of the relay's own threads only.
//
// Everything runs in a private network namespace: the relay's control socket on the tunnel
// address, loopback echo servers as the Internet, a datagram socketpair as the TUN device.
// Each case runs for about a second, with a bounded number of datagrams in flight.
#include <benchmark/benchmark.h>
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/thread_stats.h"
#include "common/net_constants.h"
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
constexpr uint16_t FIRST_SOURCE_PORT = 20000;
constexpr uint32_t APP = kpxtest::ip(10, 0, 0, 9);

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

// A loopback echo server on a thread of its own.
class Echo {
 public:
  Echo() : m_fd(kpxtest::udpSocket(LOOPBACK_ADDRESS, 0)), m_port(kpxtest::localPort(m_fd)) {
    growBuffers(m_fd);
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
    while (!m_stop) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n =
          recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0) sendto(m_fd, buffer, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), length);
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

  void preparePackets(size_t flows, uint16_t echoPort, size_t payload) {
    m_packets.clear();
    for (size_t i = 0; i < flows; ++i)
      m_packets.push_back(kpxtest::udpPacket(APP, uint16_t(FIRST_SOURCE_PORT + i), LOOPBACK_ADDRESS,
                                             echoPort, kpxtest::payloadOf(payload, uint8_t(i))));
  }
  bool send(size_t flow) { return sendRaw(m_packets[flow]); }
  bool sendRaw(const Bytes& datagram) {
    if (m_link) {
      int error = 0;
      return udpLinkSend(datagram.data(), datagram.size(), &error) == LinkSend::kSent;
    }
    return ::send(m_fd, datagram.data(), datagram.size(), 0) == ssize_t(datagram.size());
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
        waitingReferenceDriver(WAITING_REFERENCE_PORT) {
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
    // The relay is up once it answers, and takes packets once it is attached to the link.
    for (int i = 0; i < 5000 && !udpLinkRelayAttached(); ++i) usleep(1000);
    relayDriver.preparePackets(1, echo.port(), 8);
    for (int i = 0; i < 100 && !(relayDriver.send(0) && relayDriver.receive()); ++i) {
    }
  }
  ~World() {
    reference.reset();
    waitingReference.reset();
    stopHandling();
    relay.join();
  }
  Echo echo;
  Driver relayDriver, referenceDriver, waitingReferenceDriver;
  std::thread relay;
  std::atomic<int> relayTid{0};
  std::unique_ptr<ReferenceRelay> reference;
  std::unique_ptr<WaitingReferenceRelay> waitingReference;
};

World* g_world = nullptr;
std::map<std::string, std::vector<double>> g_cpuPerDatagram;  // ns per run, by case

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

void report(benchmark::State& state, double cpuSeconds, const std::string& key) {
  const double datagrams = 2.0 * double(state.iterations());
  state.counters["dgram/s"] = benchmark::Counter(datagrams, benchmark::Counter::kIsRate);
  const double perDatagram = datagrams > 0 ? cpuSeconds * 1e9 / datagrams : 0;
  state.counters["cpu_ns/dgram"] = perDatagram;
  g_cpuPerDatagram[key].push_back(perDatagram);
}

void BM_UdpRelay(benchmark::State& state) {
  const size_t flows = size_t(state.range(0));
  const auto traffic = Traffic(state.range(1));
  const size_t payload = size_t(state.range(2));
  Driver& driver = g_world->relayDriver;
  // A fresh table for every run: FLUSH, then the flows of this case.
  driver.drain();
  driver.sendRaw({0x01});
  driver.preparePackets(flows, g_world->echo.port(), payload);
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
  const bool ok = pump(state, driver, next);
  const double cpu = threadCpuSeconds(g_world->relay.native_handle()) - cpuBefore;
  if (!ok) {
    state.SkipWithError("an answer did not come back");
    driver.drain();
    return;
  }
  report(state, cpu,
         "relay/" + std::to_string(flows) + "/" + TRAFFIC_NAMES[traffic] + "/" +
             std::to_string(payload));
}

// The references keep no table: the datagrams of many flows differ only in their source
// port, which the references never look at, and every answer comes back on their one
// upstream socket.
template <typename Relay>
void runReference(benchmark::State& state, Driver& driver, Relay& relay, const std::string& key) {
  const size_t flows = size_t(state.range(0));
  const size_t payload = size_t(state.range(1));
  driver.drain();
  driver.preparePackets(flows, g_world->echo.port(), payload);
  size_t cursor = 0;
  const double cpuBefore = relay.cpuSeconds();
  const bool ok = pump(state, driver, [&] { return cursor++ % flows; });
  const double cpu = relay.cpuSeconds() - cpuBefore;
  if (!ok) {
    state.SkipWithError("an answer did not come back");
    driver.drain();
    return;
  }
  report(state, cpu, key + "/" + std::to_string(flows) + "/" + std::to_string(payload));
}

void BM_ReferenceRelay(benchmark::State& state) {
  runReference(state, g_world->referenceDriver, *g_world->reference, "reference");
}

void BM_WaitingReferenceRelay(benchmark::State& state) {
  runReference(state, g_world->waitingReferenceDriver, *g_world->waitingReference,
               "waiting-reference");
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
BENCHMARK(BM_UdpRelay)
    ->ArgNames({"flows", "traffic", "payload"})
    ->Args({1, ALL_FLOWS, 100})
    ->Args({1, ALL_FLOWS, 1400})
    ->Args({100, ALL_FLOWS, 100})
    ->Args({100, NEWEST_FLOW, 100})
    ->Args({100, OLDEST_FLOW, 100})
    ->Args({1000, ALL_FLOWS, 100})
    ->Args({1000, NEWEST_FLOW, 100})
    ->Args({1000, OLDEST_FLOW, 100})
    ->Iterations(ITERATIONS)
    ->UseRealTime();

double median(std::vector<double> runs) {
  if (runs.empty()) return 0;
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

double ratio(const std::string& a, const std::string& b) {
  auto x = g_cpuPerDatagram.find(a), y = g_cpuPerDatagram.find(b);
  if (x == g_cpuPerDatagram.end() || y == g_cpuPerDatagram.end()) return 0;
  const double below = median(y->second);
  return below == 0 ? 0 : median(x->second) / below;
}

void printSummary() {
  std::printf(
      "\nCPU per datagram, relay threads only, median of the runs (targets: 1000 flows "
      "<= 1.5x of 1 flow; 1 flow <= 1.10x of the reference)\n");
  for (auto& [key, runs] : g_cpuPerDatagram)
    std::printf("  %-24s %8.0f ns  (%zu runs)\n", key.c_str(), median(runs), runs.size());
  const struct {
    const char* label;
    const char* measured;
    const char* base;
  } ratios[] = {
      {"1 flow / reference, 100 B", "relay/1/all/100", "reference/1/100"},
      {"1 flow / reference, 1400 B", "relay/1/all/1400", "reference/1/1400"},
      {"100 flows / reference, 100 B", "relay/100/all/100", "reference/100/100"},
      {"1000 flows / reference, 100 B", "relay/1000/all/100", "reference/1000/100"},
      {"1 flow / waiting reference, 100 B", "relay/1/all/100", "waiting-reference/1/100"},
      {"1 flow / waiting reference, 1400 B", "relay/1/all/1400", "waiting-reference/1/1400"},
      {"1000 flows / waiting reference, 100 B", "relay/1000/all/100", "waiting-reference/1000/100"},
      {"100 flows, all busy / 1 flow", "relay/100/all/100", "relay/1/all/100"},
      {"100 flows, newest busy / 1 flow", "relay/100/newest/100", "relay/1/all/100"},
      {"100 flows, oldest busy / 1 flow", "relay/100/oldest/100", "relay/1/all/100"},
      {"1000 flows, all busy / 1 flow", "relay/1000/all/100", "relay/1/all/100"},
      {"1000 flows, newest busy / 1 flow", "relay/1000/newest/100", "relay/1/all/100"},
      {"1000 flows, oldest busy / 1 flow", "relay/1000/oldest/100", "relay/1/all/100"},
  };
  for (const auto& r : ratios) std::printf("  %-36s %.2fx\n", r.label, ratio(r.measured, r.base));
}

// Wakeups per minute of the relay thread with an empty table and no traffic: the times it
// went to sleep again (voluntary context switches) over the window.
double idleWakeupsPerMinute(World& world, double seconds) {
  world.relayDriver.drain();
  world.relayDriver.sendRaw({0x01});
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
