// The TCP connection table against an app that fills it on purpose, beside the same fill of
// random destinations in the same run. One app holds a source port by a live connection and
// sends TCP_REMAPPED_MAX (24576) SYNs from it, each of which needs a remapped port, so that
// the hash is full: to destinations picked so
// that a four-tuple hash with fixed public constants would put them all in one cluster
// (tests/support/crafted_tuples.h), or to random ones. After each fill:
//   - another app's new connection: its SYN through the TCP rewrite of the TUN loop
//     (rewriteTcp, the table and the rewrite of the packet, no device), ns per SYN;
//   - the fill itself, ms;
//   - the worst single SYN needing a remapped port once every filled connection has ended
//     (121 s later, so that it takes ports back), us;
//   - an ACK of one of the filled connections through rewriteTcp, beside an ACK of a
//     connection that kept its own port (no hash look-up), ns per packet.
// Each figure is the median of the runs (the worst SYN: the worst of all runs). No socket,
// no device: nothing is sent.
//
// With --json FILE it also writes each figure as one JSON object a line.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/net_constants.h"
#include "packet/packet.h"
#include "tests/support/crafted_tuples.h"
#include "tests/support/packets.h"
#include "tun/tcp_connections.h"
#include "tun/tcp_redirect.h"

namespace {

using Clock = std::chrono::steady_clock;
using kpxtest::Bytes;

constexpr uint16_t HELD_PORT = 40000;
constexpr uint32_t SERVER = kpxtest::ip(198, 51, 100, 7);
constexpr size_t FILL = TCP_REMAPPED_MAX;
constexpr int VICTIMS = 4000;
constexpr int AFTER_EXPIRY = 2000;
constexpr int ACKS = 200000;
constexpr int RUNS = 7;

double nsSince(Clock::time_point start) {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// A packet of the app through the rewrite, from a copy: the rewrite works in place.
void rewriteCopy(const Bytes& packet, unsigned char* buffer) {
  std::memcpy(buffer, packet.data(), packet.size());
  Packet p(buffer, static_cast<unsigned int>(packet.size()));
  if (!rewriteTcp(p)) std::abort();
}

// The thread's CPU time: a single SYN's cost without the time that the thread was not
// running (another process preempting it on a busy machine).
double threadCpuNs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

struct Figures {
  double victimNs, fillMs, worstAfterUs, remappedAckNs, ownAckNs;
};

Figures measure(const std::vector<TcpFourTuple>& fill, const std::vector<Bytes>& victims) {
  resetTcpConnections();
  const uint32_t now = tcpClockSeconds();
  const TcpFourTuple held{TUN_LOCAL_ADDRESS, SERVER, HELD_PORT, 443};
  trackAppSegment(held, TCP_FLAG_SYN, now);
  trackProxySegment(HELD_PORT, TCP_FLAG_SYN | TCP_FLAG_ACK, now);
  Figures f{};

  auto start = Clock::now();
  for (const TcpFourTuple& t : fill)
    if (trackAppSegment(t, TCP_FLAG_SYN, now) == 0) std::abort();
  f.fillMs = nsSince(start) / 1e6;

  unsigned char buffer[PACKET_BUFFER_SIZE];
  start = Clock::now();
  for (const Bytes& syn : victims) rewriteCopy(syn, buffer);
  f.victimNs = nsSince(start) / static_cast<double>(victims.size());

  const TcpFourTuple& mid = fill[fill.size() / 2];
  const Bytes remappedAck =
      kpxtest::tcpPacket({mid.appIP, mid.appPort}, {mid.dstIP, mid.dstPort}, TCP_FLAG_ACK, 64);
  const Bytes ownAck =
      kpxtest::tcpPacket({held.appIP, held.appPort}, {held.dstIP, held.dstPort}, TCP_FLAG_ACK, 64);
  start = Clock::now();
  for (int i = 0; i < ACKS; ++i) rewriteCopy(remappedAck, buffer);
  f.remappedAckNs = nsSince(start) / ACKS;
  start = Clock::now();
  for (int i = 0; i < ACKS; ++i) rewriteCopy(ownAck, buffer);
  f.ownAckNs = nsSince(start) / ACKS;

  // The held port's own connection stays open; everything else has ended.
  const uint32_t later = now + TCP_SYN_TIMEOUT_S + 1;
  trackAppSegment(held, TCP_FLAG_ACK, later);
  double worst = 0;
  for (int i = 0; i < AFTER_EXPIRY; ++i) {
    const TcpFourTuple t{TUN_LOCAL_ADDRESS, SERVER + 1, HELD_PORT, static_cast<uint16_t>(1000 + i)};
    const double before = threadCpuNs();
    const uint16_t port = trackAppSegment(t, TCP_FLAG_SYN, later);
    worst = std::max(worst, threadCpuNs() - before);
    if (port == 0) std::abort();
  }
  f.worstAfterUs = worst / 1e3;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Row {
  const char* name;
  const char* unit;
  double crafted, random;
  const char* reference;
};

}  // namespace

int main(int argc, char** argv) {
  const char* json = nullptr;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--json") == 0) json = argv[i + 1];

  const std::vector<TcpFourTuple> crafted =
      kpxtest::craftedTuples(TUN_LOCAL_ADDRESS, HELD_PORT, FILL);
  std::vector<TcpFourTuple> random;
  std::mt19937 rng(12345);
  for (size_t i = 0; i < FILL; ++i)
    random.push_back({TUN_LOCAL_ADDRESS, static_cast<uint32_t>(rng()), HELD_PORT,
                      static_cast<uint16_t>(1 + rng() % 65535)});
  std::vector<Bytes> victims;
  for (int i = 0; i < VICTIMS; ++i)
    victims.push_back(kpxtest::tcpPacket({TUN_LOCAL_ADDRESS, static_cast<uint16_t>(33000 + i)},
                                         {SERVER + 2, 443}, TCP_FLAG_SYN));

  std::vector<double> runs[2][4];
  double worstAfter[2] = {0, 0};
  for (int run = 0; run < RUNS; ++run) {
    for (int kind = 0; kind < 2; ++kind) {  // 0 crafted, 1 random, alternately
      const Figures f = measure(kind == 0 ? crafted : random, victims);
      runs[kind][0].push_back(f.victimNs);
      runs[kind][1].push_back(f.fillMs);
      runs[kind][2].push_back(f.remappedAckNs);
      runs[kind][3].push_back(f.ownAckNs);
      worstAfter[kind] = std::max(worstAfter[kind], f.worstAfterUs);
    }
  }
  const Row rows[] = {
      {"victim SYN after the fill", "ns/SYN", median(runs[0][0]), median(runs[1][0]),
       "random fill"},
      {"fill, 24576 remapped SYNs", "ms", median(runs[0][1]), median(runs[1][1]), "random fill"},
      {"worst SYN after expiry", "us", worstAfter[0], worstAfter[1], "random fill"},
      {"ACK of a remapped connection", "ns/packet", median(runs[0][2]), median(runs[0][3]),
       "ACK on its own port"},
  };
  std::printf(
      "TCP connection table, %zu remapped SYNs from one held port, crafted against a "
      "fixed-constant hash beside random destinations; %d runs\n",
      FILL, RUNS);
  std::printf("  %-30s %-10s %12s %12s %8s   reference\n", "case", "unit", "crafted", "reference",
              "ratio");
  for (const Row& r : rows)
    std::printf("  %-30s %-10s %12.2f %12.2f %7.2fx   %s\n", r.name, r.unit, r.crafted, r.random,
                r.crafted / r.random, r.reference);
  std::printf("worst single SYN after expiry: %.1f us (limit 1000 us)\n",
              std::max(worstAfter[0], worstAfter[1]));
  if (json) {
    FILE* out = std::fopen(json, "w");
    if (!out) return 1;
    for (const Row& r : rows)
      std::fprintf(out,
                   "{\"case\": \"%s\", \"unit\": \"%s\", \"kpx\": %.4f, \"reference\": %.4f, "
                   "\"reference_name\": \"%s\"}\n",
                   r.name, r.unit, r.crafted, r.random, r.reference);
    std::fclose(out);
  }
  return 0;
}
