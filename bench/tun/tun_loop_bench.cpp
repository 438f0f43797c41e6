// The TUN loop's packets per second and CPU time per packet on a real TUN device, beside a
// minimal reference loop on the same device in the same run: poll, one read, one write of
// the packet back with its addresses and ports swapped (which keeps both checksums valid),
// and nothing else.
//
// With --json FILE it also writes each row of its table to FILE as one JSON object a line.
//
// Needs root. Everything happens in a network namespace of its own, made at start: one TUN
// device holding TUN_LOCAL_ADDRESS, with REDIRECT_ADDRESS and 198.51.100.0/24 routed into it
// and no other interface, so nothing leaves the machine. Each measurement first queues a
// burst of prebuilt TCP segments in the device through a raw socket, alternately an
// application's (TUN_LOCAL_ADDRESS:40000 -> 198.51.100.7:443) and the proxy's answers
// (TUN_LOCAL_ADDRESS:1337 -> REDIRECT_ADDRESS:40000), and then starts one loop, which drains
// the burst alone: nothing else contends with it in the kernel, and it never waits. Every
// segment carries RST: when the loop writes it back, the kernel verifies its checksum, finds
// no socket and drops it without an answer, so each packet passes the loop once. The table
// knows the application's connection from one SYN through the rewrite before the bursts (it
// drops a reset of a connection it does not know). Packets are counted by the device; CPU
// time is the loop thread's own, user and system. The loop's user-space work per packet is
// also measured apart, in a plain loop over the same packets, and over the packets of a
// connection that shares its source port with theirs (remapped); and again with the packet
// capture's two looks of each packet (as read, as written): off, where each look is one relaxed
// atomic load, and on, capturing into /dev/null; and over the ACKs of an open connection
// with the per-flow figures (flows/flow_figures.h) on beside off: the flood's resets close
// its connection, whose figures then end, so the loop's rows count no figures after the first
// segment, and the figures' cost per packet is shown there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/thread_stats.h"
#include "bench/tun/tun_device.h"
#include "bridge/jni_utils.h"
#include "capture/packet_capture.h"
#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "flows/flow_figures.h"
#include "packet/packet.h"
#include "tests/support/fake_jni.h"
#include "tests/support/packets.h"
#include "tun/tcp_cache.h"
#include "tun/tcp_redirect.h"
#include "tun/tun_handler.h"

namespace {

using kpxtest::Bytes;
using Clock = std::chrono::steady_clock;

constexpr const char* kDevice = "kpxbench0";
constexpr uint32_t kServer = 0xC6336407;  // 198.51.100.7
constexpr uint16_t kAppPort = 40000;
constexpr int kRounds = 15;
constexpr int kBurst = 20000;        // packets queued for one measurement
constexpr int kDeviceQueue = 25000;  // packets the device holds for its reader
constexpr int kWorkRepeats = 400000;

bool fail(const char* what) {
  std::fprintf(stderr, "tun_loop_bench: %s: %s\n", what, std::strerror(errno));
  return false;
}

sockaddr_in inet(uint32_t address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  return a;
}

bool writeText(const char* path, const char* text) {
  std::ofstream f(path);
  return static_cast<bool>(f << text);
}

struct DeviceCounts {
  unsigned long long read = 0;     // packets that user space read from the device
  unsigned long long written = 0;  // packets that user space wrote into it
  unsigned long long dropped = 0;  // packets the device had no room for
};

DeviceCounts deviceCounts() {
  std::ifstream dev("/proc/net/dev");
  std::string line;
  DeviceCounts c;
  while (std::getline(dev, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.find(kDevice) > colon) continue;
    std::istringstream fields(line.substr(colon + 1));
    unsigned long long v[16] = {};
    for (auto& x : v) fields >> x;
    c.written = v[1];  // the device's receive side: what user space injected
    c.read = v[9];     // its transmit side: what user space took
    c.dropped = v[11];
  }
  return c;
}

// The generated segments: the application's to the server and the proxy's to the
// application's redirected address, alternately.
std::vector<Bytes> flood(size_t payload) {
  const uint8_t rstAck = 0x14;
  return {kpxtest::tcpPacket({TUN_LOCAL_ADDRESS, kAppPort}, {kServer, 443}, rstAck, payload),
          kpxtest::tcpPacket({TUN_LOCAL_ADDRESS, TCP_PROXY_PORT}, {REDIRECT_ADDRESS, kAppPort},
                             rstAck, payload)};
}

// Queues count packets in the device, alternating the two kinds, while nothing reads it.
void sendBurst(int raw, const std::vector<Bytes>& packets, int count) {
  const sockaddr_in to[2] = {inet(kpxtest::get32(packets[0], 16)),
                             inet(kpxtest::get32(packets[1], 16))};
  for (int i = 0; i < count; ++i) {
    const Bytes& p = packets[i & 1];
    sendto(raw, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to[i & 1]), sizeof to[0]);
  }
}

void swap4(unsigned char* a, unsigned char* b, int n) {
  for (int i = 0; i < n; ++i) std::swap(a[i], b[i]);
}

void referenceLoop(int tunFd, const std::atomic<bool>& stop) {
  unsigned char buffer[PACKET_BUFFER_SIZE];
  while (!stop.load(std::memory_order_acquire)) {
    pollfd tun{tunFd, POLLIN, 0};
    if (poll(&tun, 1, 1000) != 1) continue;
    const ssize_t n = read(tunFd, buffer, sizeof buffer);
    if (n < 40) continue;
    const int h = (buffer[0] & 0x0F) * 4;
    swap4(buffer + 12, buffer + 16, 4);
    swap4(buffer + h, buffer + h + 2, 2);
    if (write(tunFd, buffer, static_cast<size_t>(n)) < 0) continue;
  }
}

struct Figures {
  double packetsPerSecond = 0;
  double cpuNsPerPacket = 0;
  long long lost = 0;  // packets of the burst that the device had no room for
};

// Queues a burst, then runs one loop on a thread of its own until it has read and written
// back every packet of it. The loop thread's CPU clock starts with the thread, so its
// reading covers the loop's set-up (a few microseconds) and the whole burst.
Figures measure(int raw, const std::function<void()>& run, const std::function<void()>& stop,
                const std::vector<Bytes>& packets) {
  const DeviceCounts before = deviceCounts();
  sendBurst(raw, packets, kBurst);
  const DeviceCounts queued = deviceCounts();
  Figures f;
  f.lost = static_cast<long long>(queued.dropped - before.dropped);
  const unsigned long long burst = static_cast<unsigned long long>(kBurst - f.lost);
  const auto t0 = Clock::now();
  std::thread loop(run);
  const auto deadline = t0 + std::chrono::seconds(10);
  DeviceCounts now = deviceCounts();
  while ((now.read - before.read < burst || now.written - before.written < burst) &&
         Clock::now() < deadline)
    now = deviceCounts();
  const auto t1 = Clock::now();
  const double cpu = kpxbench::threadCpuSeconds(loop.native_handle());
  stop();
  sendBurst(raw, packets, 1);  // wakes the loop, which then sees the stop
  loop.join();
  if (now.written - before.written < burst) return Figures{};
  f.packetsPerSecond = static_cast<double>(burst) / std::chrono::duration<double>(t1 - t0).count();
  f.cpuNsPerPacket = cpu * 1e9 / static_cast<double>(burst);
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double minimum(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

double ownCpuSeconds() {
  return kpxbench::threadCpuSeconds(pthread_self());
}

// What the loop does in user space for each packet beyond the reference's work: validate it,
// rewrite it, repair both checksums. Each round copies the packet into the buffer first, as
// read does; the copy alone is measured apart and taken off.
// With captureLooks, each packet also passes the capture's look as read (before the rewrite)
// and as written (after it), as in the loop.
template <bool captureLooks = false>
double userWorkNs(const std::vector<Bytes>& packets) {
  unsigned char buffer[PACKET_BUFFER_SIZE];
  const size_t size = packets[0].size();
  volatile unsigned sink = 0;
  double t0 = ownCpuSeconds();
  for (int i = 0; i < kWorkRepeats; ++i) {
    std::memcpy(buffer, packets[i & 1].data(), size);
    sink = sink + buffer[i % size];
  }
  const double copyOnly = ownCpuSeconds() - t0;
  t0 = ownCpuSeconds();
  for (int i = 0; i < kWorkRepeats; ++i) {
    std::memcpy(buffer, packets[i & 1].data(), size);
    if (captureLooks) captureRead(buffer, size);
    Packet packet(buffer, static_cast<unsigned int>(size));
    if (packet.validate() && rewriteTcp(packet)) {
      if (captureLooks) captureWritten(buffer, size, CaptureSource::kTunLoop);
      sink = sink + buffer[i % size];
    }
  }
  const double withWork = ownCpuSeconds() - t0;
  return (withWork - copyOnly) * 1e9 / kWorkRepeats;
}

unsigned long long countedFailures();

// Failures that the loop counted before a capture's drops were pulled apart.
unsigned long long g_loopFailures = 0;

struct CaptureWork {
  double without = 0, off = 0, on = 0;
  double droppedShare = 0;  // of the packets offered to the capture while on
};

// The user-space work per packet without the capture's looks, with them and the capture off,
// and with a capture into /dev/null, each the best of five runs, interleaved. On, a loop that
// does nothing else outruns the writer: the packets that find the ring full cost a refusal
// instead of a copy, and their share is told beside the figure.
CaptureWork captureWorkNs(const std::vector<Bytes>& packets) {
  CaptureWork best{1e9, 1e9, 1e9, 0};
  const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  unsigned long long dropped = 0, offered = 0;
  for (int run = 0; run < 5; ++run) {
    best.without = std::min(best.without, userWorkNs<false>(packets));
    best.off = std::min(best.off, userWorkNs<true>(packets));
    int error = 0;
    g_loopFailures += countedFailures();
    if (startPacketCapture(sink, int64_t{1} << 62, &error) != CaptureStart::kStarted) {
      std::fprintf(stderr, "tun_loop_bench: no capture: %s\n", std::strerror(error));
      break;
    }
    best.on = std::min(best.on, userWorkNs<true>(packets));
    stopPacketCapture();
    dropped += countedFailures();  // ERR_CAPTURE_DROPPED alone: nothing else runs
    offered += 2ull * kWorkRepeats;
  }
  close(sink);
  best.droppedShare = offered != 0 ? static_cast<double>(dropped) / offered : 0;
  return best;
}

// Opens the connection of this four-tuple with its SYN through the rewrite, as its app would:
// the floods' segments all carry RST, and the table drops a reset of a connection that it
// does not know. The proxy-side port, 0 when the SYN was refused.
uint16_t openConnection(kpxtest::Endpoint app, kpxtest::Endpoint server) {
  Bytes syn = kpxtest::tcpPacket(app, server, 0x02);
  Packet view(syn.data(), static_cast<unsigned int>(syn.size()));
  return rewriteTcp(view) ? view.getSrcPort() : 0;
}

// The flood's two kinds for a connection that shares its source port with the flood's own
// (to another server): it reaches the proxy from a remapped port, found through the hash of
// four-tuples. The flood's connection holds the port, so the first rewrite remaps.
std::vector<Bytes> remappedFlood(size_t payload) {
  const uint8_t rstAck = 0x14;
  Bytes app =
      kpxtest::tcpPacket({TUN_LOCAL_ADDRESS, kAppPort}, {kServer + 1, 443}, rstAck, payload);
  Bytes first = flood(payload)[0];
  Packet held(first.data(), static_cast<unsigned int>(first.size()));
  rewriteTcp(held);
  const uint16_t opened = openConnection({TUN_LOCAL_ADDRESS, kAppPort}, {kServer + 1, 443});
  const uint16_t port = opened != 0 ? opened : kAppPort;
  if (port == kAppPort)
    std::fprintf(stderr, "tun_loop_bench: the second connection kept its port\n");
  return {app, kpxtest::tcpPacket({TUN_LOCAL_ADDRESS, TCP_PROXY_PORT}, {REDIRECT_ADDRESS, port},
                                  rstAck, payload)};
}

// The user-space work per packet over an open connection's ACKs both ways (40001 to the
// server), its figures on or off from its SYN on: the figures' own cost is the difference.
double figuresWorkNs(size_t payload, bool on) {
  setFlowFiguresEnabled(on);
  const uint16_t appPort = on ? kAppPort + 1 : kAppPort + 2;
  const uint16_t port = openConnection({TUN_LOCAL_ADDRESS, appPort}, {kServer, 443});
  setFlowFiguresEnabled(true);
  const uint8_t ack = 0x10;
  return userWorkNs({kpxtest::tcpPacket({TUN_LOCAL_ADDRESS, appPort}, {kServer, 443}, ack, payload),
                     kpxtest::tcpPacket({TUN_LOCAL_ADDRESS, TCP_PROXY_PORT},
                                        {REDIRECT_ADDRESS, port}, ack, payload)});
}

unsigned long long countedFailures() {
  std::vector<unsigned int> cells(ErrorStorage::getNumOfCounters());
  ErrorStorage::getAndResetCounters(cells.data());
  unsigned long long sum = 0;
  for (unsigned int c : cells) sum += c;
  return sum;
}

// One row of the table as one JSON object a line, for scripts; the keys name its columns and
// more holds further members, each led by a comma.
void jsonRow(std::FILE* out, size_t payload, const char* loop, double pps, double cpuNs,
             double bestNs, const char* more) {
  if (!out) return;
  std::fprintf(out,
               "{\"payload\": %zu, \"loop\": \"%s\", \"packets_per_s\": %.0f, "
               "\"cpu_ns_per_packet\": %.1f, \"cpu_ns_best\": %.1f%s}\n",
               payload, loop, pps, cpuNs, bestNs, more);
}

}  // namespace

int main(int argc, char** argv) {
  std::FILE* json = nullptr;
  if (argc == 3 && std::strcmp(argv[1], "--json") == 0) {
    json = std::fopen(argv[2], "w");
    if (!json) return fail(argv[2]), 1;
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: tun_loop_bench [--json FILE]\n");
    return 2;
  }
  if (geteuid() != 0) {
    std::printf("tun_loop_bench: skipped: needs root for a TUN device in a private namespace\n");
    return 0;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    std::printf("tun_loop_bench: skipped: no private network namespace (%s)\n", strerror(errno));
    return 0;
  }
  writeText("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  const int tunFd = kpxbench::openTun(kDevice);
  if (tunFd < 0) {
    std::printf("tun_loop_bench: skipped: no TUN device (%s)\n", strerror(errno));
    return 0;
  }
  if (!kpxbench::configureTun(kDevice, 1500, kDeviceQueue)) return 1;

  kpxtest::FakeJvm jvm;
  JNIUtils::SocketException = jvm.localClass("java/net/SocketException");
  setCacheEntry(kAppPort, kServer, 443);  // answers may come before the first application packet
  if (openConnection({TUN_LOCAL_ADDRESS, kAppPort}, {kServer, 443}) != kAppPort)
    return fail("the flood's connection"), 1;
  countedFailures();

  std::atomic<bool> stopReference{false};
  auto runReference = [&] {
    stopReference = false;
    referenceLoop(tunFd, stopReference);
  };
  auto stopRef = [&] { stopReference = true; };
  auto runKpx = [&] {
    Java_com_kestrin_kpx_NativeTunPacketHandler_startTunHandling(jvm.env(), nullptr, tunFd);
  };
  auto stopKpx = [&] {
    Java_com_kestrin_kpx_NativeTunPacketHandler_stopTunHandling(jvm.env(), nullptr);
  };

  const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (raw < 0) return fail("raw socket"), 1;

  std::printf("TUN loop on a real TUN device: bursts of %d TCP segments through the redirect\n",
              kBurst);
  std::printf(
      "%d rounds, each the reference and then kpx; CPU time of the loop thread (user +\n"
      "system); ratio: median of the rounds' kpx/reference, and of the best rounds\n",
      kRounds);
  std::printf("%-8s %-10s %11s %13s %10s %6s %14s\n", "payload", "loop", "packets/s",
              "CPU ns/packet", "best", "lost", "ratio (best)");
  for (size_t payload : {64, 1400}) {
    const std::vector<Bytes> packets = flood(payload);
    std::vector<double> refPps, refCpu, kpxPps, kpxCpu, ratios;
    long long lost = 0;
    for (int round = 0; round < kRounds; ++round) {
      const Figures r = measure(raw, runReference, stopRef, packets);
      const Figures k = measure(raw, runKpx, stopKpx, packets);
      refPps.push_back(r.packetsPerSecond);
      refCpu.push_back(r.cpuNsPerPacket);
      kpxPps.push_back(k.packetsPerSecond);
      kpxCpu.push_back(k.cpuNsPerPacket);
      ratios.push_back(k.cpuNsPerPacket / r.cpuNsPerPacket);
      lost += r.lost + k.lost;
      if (std::getenv("KPX_BENCH_VERBOSE"))
        std::printf("  round %d: reference %.0f ns %.0f pps, kpx %.0f ns %.0f pps\n", round,
                    r.cpuNsPerPacket, r.packetsPerSecond, k.cpuNsPerPacket, k.packetsPerSecond);
    }
    std::printf("%-8zu %-10s %11.0f %13.0f %10.0f %6s %14s\n", payload, "reference", median(refPps),
                median(refCpu), minimum(refCpu), "", "");
    std::printf("%-8zu %-10s %11.0f %13.0f %10.0f %6lld %7.3fx (%.3fx)\n", payload, "kpx",
                median(kpxPps), median(kpxCpu), minimum(kpxCpu), lost, median(ratios),
                minimum(kpxCpu) / minimum(refCpu));
    const double userNs = userWorkNs(packets);
    std::printf("%-8zu user-space work of kpx per packet (validate, rewrite, checksums): %.0f ns\n",
                payload, userNs);
    const double remappedNs = userWorkNs(remappedFlood(payload));
    std::printf(
        "%-8zu the same, the connection sharing its source port (a remapped port): %.0f ns\n",
        payload, remappedNs);
    std::vector<double> offNs, onNs;
    for (int round = 0; round < kRounds; ++round) {
      offNs.push_back(figuresWorkNs(payload, false));
      onNs.push_back(figuresWorkNs(payload, true));
    }
    const double figuresNs = median(onNs) - median(offNs);
    std::printf(
        "%-8zu the same, an open connection's ACKs: figures off %.0f ns, on %.0f ns; the "
        "figures' %.1f ns are %.2f %% of kpx's CPU time per packet\n",
        payload, median(offNs), median(onNs), figuresNs, 100 * figuresNs / median(kpxCpu));
    const CaptureWork capture = captureWorkNs(packets);
    std::printf(
        "%-8zu the same with the packet capture's looks: off %.1f ns, on (into /dev/null) %.1f "
        "ns (%.0f %% of the packets dropped by a writer behind), beside %.1f ns without them\n",
        payload, capture.off, capture.on, capture.droppedShare * 100, capture.without);
    char more[480];
    std::snprintf(more, sizeof more,
                  ", \"lost\": %lld, \"ratio_median\": %.4f, \"ratio_best\": %.4f, "
                  "\"user_work_ns\": %.1f, \"user_work_remapped_ns\": %.1f, "
                  "\"user_work_capture_without_ns\": %.1f, \"user_work_capture_off_ns\": %.1f, "
                  "\"user_work_capture_on_ns\": %.1f, \"capture_dropped_share\": %.3f, "
                  "\"figures_off_ns\": %.1f, \"figures_on_ns\": %.1f",
                  lost, median(ratios), minimum(kpxCpu) / minimum(refCpu), userNs, remappedNs,
                  capture.without, capture.off, capture.on, capture.droppedShare, median(offNs),
                  median(onNs));
    jsonRow(json, payload, "reference", median(refPps), median(refCpu), minimum(refCpu), "");
    jsonRow(json, payload, "kpx", median(kpxPps), median(kpxCpu), minimum(kpxCpu), more);
  }
  std::printf("target: kpx CPU time per packet within 1.10x of the reference\n");
  std::printf("target: the figures at most 3 %% of kpx's CPU time per packet\n");
  const unsigned long long failures = g_loopFailures + countedFailures();
  std::printf("failures counted by the loop during the run: %llu\n", failures);
  if (json) {
    std::fprintf(json, "{\"failures\": %llu}\n", failures);
    std::fclose(json);
  }
  close(raw);
  close(tunFd);
  return 0;
}
