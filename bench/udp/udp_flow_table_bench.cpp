// The flow table's lookup of a datagram's flow at 1, 100, 1000 and 18,000 flows, beside a
// deliberately naive reference measured in the same run: a list walked newest first, as a
// table without a hash would be. Each lookup finds an existing flow, either the most recently
// active one again, or the least recently active one (the flows taken in turn, so that each
// lookup finds the one that has waited longest). No sockets: the records only.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "packet/packet.h"
#include "tests/support/packets.h"
#include "tests/support/relay_run.h"
#include "tests/support/sockets.h"
#include "udp/flow_table.h"
#include "udp/udp_config.h"

namespace {

using kpxtest::Bytes;

constexpr int MOST_FLOWS = 18000;
enum Which { NEWEST = 0, OLDEST = 1 };
const char* const WHICH_NAMES[] = {"newest", "oldest"};

std::map<std::string, double> g_nsPerLookup;

// A datagram per flow, each of its own source and destination port.
struct Datagrams {
  explicit Datagrams(int flows) {
    for (int i = 0; i < flows; ++i)
      packets.push_back(kpxtest::udpPacket(kpxtest::ip(10, 0, i >> 16, 1),
                                           uint16_t(1024 + i % 60000), kpxtest::PEER_ADDRESS,
                                           uint16_t(7000 + i / 60000), kpxtest::payloadOf(32)));
  }
  Packet view(size_t i) { return Packet(packets[i].data(), unsigned(packets[i].size())); }
  std::vector<Bytes> packets;
};

void BM_FlowLookup(benchmark::State& state) {
  const int flows = int(state.range(0));
  const Which which = Which(state.range(1));
  kpxtest::TestRelayRun relay;
  if (!openFlowTable({flows, 3600 * 1000, 3600 * 1000})) {
    state.SkipWithError("no memory for the table");
    return;
  }
  Datagrams datagrams(flows);
  for (int i = 0; i < flows; ++i) {
    Packet p = datagrams.view(size_t(i));
    addOrRetrieveEntry(p);
  }
  size_t next = 0;
  for (auto _ : state) {
    Packet p = datagrams.view(which == NEWEST ? size_t(flows - 1) : next);
    benchmark::DoNotOptimize(addOrRetrieveEntry(p));
    if (++next == size_t(flows)) next = 0;
  }
  state.counters["flows"] = flows;
  if (flowCount() != flows) state.SkipWithError("a lookup made a flow");
}

// The naive reference: the records in a list, newest first, each lookup walking it.
struct ListRecord {
  const ListRecord* next;
  uint32_t srcIP, dstIP;
  uint16_t srcPort, dstPort;
};

const ListRecord* walk(const ListRecord* head, const Packet& p) {
  const uint32_t srcIP = p.getSrcIP(), dstIP = p.getDstIP();
  const uint16_t srcPort = p.getSrcPort(), dstPort = p.getDstPort();
  for (const ListRecord* r = head; r != nullptr; r = r->next)
    if (r->srcIP == srcIP && r->dstIP == dstIP && r->srcPort == srcPort && r->dstPort == dstPort)
      return r;
  return nullptr;
}

void BM_LinearListReference(benchmark::State& state) {
  const int flows = int(state.range(0));
  const Which which = Which(state.range(1));
  Datagrams datagrams(flows);
  std::vector<ListRecord> records(static_cast<size_t>(flows));
  const ListRecord* head = nullptr;
  for (int i = 0; i < flows; ++i) {
    Packet p = datagrams.view(size_t(i));
    records[size_t(i)] = {head, p.getSrcIP(), p.getDstIP(), p.getSrcPort(), p.getDstPort()};
    head = &records[size_t(i)];
  }
  size_t next = 0;
  for (auto _ : state) {
    // The oldest lies at the end of the list, the newest at its head.
    Packet p = datagrams.view(which == NEWEST ? size_t(flows - 1) : next);
    benchmark::DoNotOptimize(walk(head, p));
    if (which == OLDEST && ++next == size_t(flows)) next = 0;
  }
  state.counters["flows"] = flows;
}

void arguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"flows", "which"});
  for (int flows : {1, 100, 1000, MOST_FLOWS})
    for (int which : {NEWEST, OLDEST}) b->Args({flows, which});
}

BENCHMARK(BM_FlowLookup)->Apply(arguments);
BENCHMARK(BM_LinearListReference)->Apply(arguments);

// Collects each case's time per lookup from the reporter, for the summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      std::string name = run.benchmark_name();
      g_nsPerLookup[name] = run.GetAdjustedCPUTime();
    }
  }
};

void printSummary() {
  std::printf("\nns per lookup, and the ratio to the same lookup with 1 flow (flat: about 1)\n");
  for (const char* which : WHICH_NAMES) {
    for (const char* kind : {"BM_FlowLookup", "BM_LinearListReference"}) {
      const std::string base = std::string(kind) + "/flows:1/which:" +
                               std::to_string(std::string(which) == "newest" ? 0 : 1);
      for (int flows : {1, 100, 1000, MOST_FLOWS}) {
        const std::string key = std::string(kind) + "/flows:" + std::to_string(flows) +
                                "/which:" + std::to_string(std::string(which) == "newest" ? 0 : 1);
        auto x = g_nsPerLookup.find(key), y = g_nsPerLookup.find(base);
        if (x == g_nsPerLookup.end() || y == g_nsPerLookup.end() || y->second == 0) continue;
        std::printf("  %-22s %-6s %6d flows %9.1f ns  %6.2fx\n",
                    std::string(kind) == "BM_FlowLookup" ? "table" : "list (reference)", which,
                    flows, x->second, x->second / y->second);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  setenv("KPX_LOG_LEVEL", "S", 0);
  benchmark::Initialize(&argc, argv);
  Summary reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printSummary();
  return 0;
}
