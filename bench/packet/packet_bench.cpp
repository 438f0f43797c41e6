// The user-space cost per packet of the TUN loop: validate() and the full TCP rewrite,
// beside two references measured in the same run over the same bytes: one plain RFC 1071
// pass (the 16-bit loop) and a memcpy. A summary at the end gives the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/net_constants.h"
#include "packet/checksum.h"
#include "packet/packet.h"

namespace {

constexpr uint32_t PEER = 0xC6336407;  // 198.51.100.7

// An application's TCP segment of the given size with a 32-byte TCP header (timestamps)
// and valid checksums, one byte into the buffer so that no load is aligned.
struct TcpPacket {
  std::vector<unsigned char> storage;
  unsigned char* data;
  unsigned int size;

  explicit TcpPacket(unsigned int n) : storage(n + 1), data(storage.data() + 1), size(n) {
    for (unsigned int i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    Packet::buildIPv4Header(data, static_cast<unsigned short>(n), 6, TUN_LOCAL_ADDRESS, PEER);
    Packet view(data, n);
    view.setSrcPort(40000);
    view.setDstPort(443);
    data[20 + 12] = 0x80;
    view.fixTcpUdpChecksum();
  }
};

void BM_ValidateAndRewrite(benchmark::State& state) {
  TcpPacket p(static_cast<unsigned int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.data);
    Packet view(p.data, p.size);
    if (!view.validate()) {
      state.SkipWithError("validate rejected the packet");
      break;
    }
    view.setSrcIP(REDIRECT_ADDRESS);
    view.setDstIP(TUN_LOCAL_ADDRESS);
    view.setDstPort(TCP_PROXY_PORT);
    view.fixIpChecksum();
    view.fixTcpUdpChecksum();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Validate(benchmark::State& state) {
  TcpPacket p(static_cast<unsigned int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.data);
    bool ok = Packet(p.data, p.size).validate();
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Cksum(benchmark::State& state) {
  TcpPacket p(static_cast<unsigned int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.data);
    unsigned short sum = kpx::checksum(p.data, p.size);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Rfc1071Reference(benchmark::State& state) {
  TcpPacket p(static_cast<unsigned int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.data);
    unsigned short sum = kpx::checksumReference(p.data, p.size);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
  TcpPacket p(static_cast<unsigned int>(state.range(0)));
  std::vector<unsigned char> out(PACKET_BUFFER_SIZE);
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.data);
    std::memcpy(out.data(), p.data, p.size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Each figure is the fastest of several repetitions, the one least disturbed by other work
// on the machine.
double fastest(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

void sizes(benchmark::internal::Benchmark* b, std::initializer_list<int64_t> bytes) {
  for (int64_t n : bytes) b->Arg(n);
  b->Repetitions(7)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_ValidateAndRewrite)->Apply([](auto* b) { sizes(b, {60, 1500}); });
BENCHMARK(BM_Validate)->Apply([](auto* b) { sizes(b, {60, 1500}); });
BENCHMARK(BM_Cksum)->Apply([](auto* b) { sizes(b, {40, 60, 576, 1500}); });
BENCHMARK(BM_Rfc1071Reference)->Apply([](auto* b) { sizes(b, {40, 60, 576, 1500}); });
BENCHMARK(BM_Memcpy)->Apply([](auto* b) { sizes(b, {40, 60, 576, 1500}); });

// Prints the usual table, then the ratios of each operation to the references of the same
// size from this run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.aggregate_name != "min") continue;
      m_ns[run.run_name.function_name][std::stol(run.run_name.args)] = run.GetAdjustedRealTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nns per packet (fastest of the repetitions) and ratios to the references:\n");
    for (const char* op : {"BM_ValidateAndRewrite", "BM_Validate", "BM_Cksum"}) {
      for (const auto& [bytes, ns] : m_ns[op]) {
        std::printf("%-18s %4ld bytes: %7.1f ns", op + 3, bytes, ns);
        ratio("memcpy", ns, find("BM_Memcpy", bytes));
        ratio("one RFC 1071 pass", ns, find("BM_Rfc1071Reference", bytes));
        std::printf("\n");
      }
    }
  }

 private:
  static void ratio(const char* reference, double ns, double referenceNs) {
    if (referenceNs > 0)
      std::printf(" = %5.2fx %s (%.1f ns)", ns / referenceNs, reference, referenceNs);
  }

  double find(const std::string& op, long bytes) {
    auto it = m_ns[op].find(bytes);
    return it == m_ns[op].end() ? 0 : it->second;
  }

  std::map<std::string, std::map<long, double>> m_ns;
};

}  // namespace

// Repetitions run interleaved in random order, so that a disturbance on the machine falls
// on the operations and their references alike; flags on the command line still win.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
