#!/usr/bin/env bash
# scripts/bench.sh [OUT_DIR]: the benchmark report. As root (in a root shell, no sudo) it
# installs what is missing, builds a Release build (build-bench/), runs every benchmark once
# and prints one table from that run, each figure beside its reference measured in the same
# run:
#   - the TUN loop on a real TUN device beside a minimal reference loop (packets/s, CPU);
#   - the TCP connection table filled with four-tuples crafted against a fixed-constant hash
#     beside a random fill (another app's SYN, the fill, the worst SYN after expiry);
#   - bulk TCP, one stream each way, over IPv4 and IPv6, through a real TUN device at MTU
#     1500, 9000 and 65535 and a native proxy, the TUN loop beside a poll+read+write reference loop and a
#     read-until-EAGAIN one (Gbit/s, CPU per KiB of the loop thread), and the proxy alone;
#   - bulk TCP with iperf3 through the tunnel and the reference host's proxy beside the same
#     transfer over the uplink without the tunnel, and the host process's CPU per GB beside
#     its TUN loop thread's;
#   - the TUN loop beside the proxy's threads on one CPU, at several nice values of either,
#     beside the loop on a CPU of its own (TUN drops and TCP retransmits);
#   - the UDP relay at 1, 100 and 1000 flows, of one app socket and of one app socket each,
#     beside three minimal reference relays (two threads, one thread, one socket per app endpoint);
#   - the wakeups per minute of both loops while the tunnel is idle;
#   - the packet micro-benchmark beside memcpy and one plain RFC 1071 pass.
# It writes the figures to OUT_DIR (default bench-results/) as results.json, draws them as
# chart.png, and keeps each benchmark's own output in OUT_DIR/raw/. About five minutes after
# the build; each benchmark is stopped after five minutes at most (the bulk TCP one, with its
# shared-CPU cases, after eight).
#
# Every benchmark runs in network namespaces it makes itself (the TUN and relay benchmarks
# in private ones of their own, the TCP transfer in the topology of tests/e2e/lib.sh), and
# nothing is sent outside them.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=../tests/e2e/lib.sh
source tests/e2e/lib.sh
kpx_trap_cleanup

kpx_require_privileges "the TUN loop and the TCP transfer run on TUN devices in network
namespaces, the UDP relay in a private namespace" "$@"

build=$KPX_ROOT/build-bench
out=$(mkdir -p "${1:-bench-results}" && cd "${1:-bench-results}" && pwd) || kpx_die "cannot make ${1:-bench-results}"
raw=$out/raw
rm -rf "$raw"
mkdir -p "$raw"
TCP_SECONDS=3
step() { printf '== %s\n' "$*" >&2; }

step "Debian packages (scripts/deps.sh)"
kpx_progress "checking and installing packages" ./scripts/deps.sh || kpx_die "could not install the packages"

step "Release build ($build)"
mkdir -p "$build"
kpx_progress "building the benchmarks, libkpx.so, libkpxhost.so and kpx.jar" bash -c "
  cmake -S . -B '$build' -DCMAKE_BUILD_TYPE=Release -DKPX_BUILD_TESTS=ON -DKPX_BUILD_BENCH=ON \
    -DKPX_BUILD_FUZZ=OFF -DKPX_SANITIZE= >'$build/build.log' 2>&1 &&
  cmake --build '$build' -j $(nproc) --target packet_bench tun_loop_bench tcp_table_bench tun_bulk_bench udp_relay_bench \
    udp_flow_table_bench \
    kpx kpxhost kpx_java >>'$build/build.log' 2>&1" ||
  {
    tail -n 30 "$build/build.log" >&2
    kpx_die "the build failed (log: $build/build.log)"
  }

# The library logs nothing below an error while it is measured.
export KPX_LOG_LEVEL=E

step "packet micro-benchmark"
kpx_progress "packet view: validate, rewrite, checksums (7 repetitions each)" \
  timeout --foreground 300 "$build/bench/packet/packet_bench" --benchmark_min_time=0.1 --benchmark_color=false \
  --benchmark_out="$raw/packet.json" --benchmark_out_format=json >"$raw/packet.txt" 2>&1 ||
  kpx_die "packet_bench failed (output: $raw/packet.txt)"

step "TUN loop on a real TUN device"
kpx_progress "TUN loop and reference loop, 64 B and 1400 B payloads" \
  timeout --foreground 300 "$build/bench/tun/tun_loop_bench" --json "$raw/tun.jsonl" >"$raw/tun.txt" 2>&1 ||
  kpx_die "tun_loop_bench failed (output: $raw/tun.txt)"
grep -q '"loop": "kpx"' "$raw/tun.jsonl" || kpx_die "tun_loop_bench measured nothing: $(head -n 3 "$raw/tun.txt")"

step "TCP connection table, crafted fill beside a random one"
kpx_progress "24576 remapped SYNs crafted and random, another app's SYN, the worst SYN after expiry" \
  timeout --foreground 300 "$build/bench/tun/tcp_table_bench" --json "$raw/tcp-table.jsonl" >"$raw/tcp-table.txt" 2>&1 ||
  kpx_die "tcp_table_bench failed (output: $raw/tcp-table.txt)"

step "bulk TCP through a TUN device at three MTUs"
kpx_progress "TUN loop and both reference loops, IPv4 and IPv6, MTU 1500, 9000 and 65535, upload and download" \
  timeout --foreground 480 "$build/bench/tun/tun_bulk_bench" --json "$raw/bulk.jsonl" >"$raw/bulk.txt" 2>&1 ||
  kpx_die "tun_bulk_bench failed (output: $raw/bulk.txt)"
grep -q '"loop": "kpx"' "$raw/bulk.jsonl" || kpx_die "tun_bulk_bench measured nothing: $(head -n 3 "$raw/bulk.txt")"

step "UDP relay"
kpx_progress "relay at 1, 100 and 1000 flows of one app socket and of one each, and the reference relays (5 repetitions each)" \
  timeout --foreground 300 "$build/bench/udp/udp_relay_bench" --idle_json="$raw/udp-idle.json" --benchmark_color=false \
  --benchmark_out="$raw/udp.json" --benchmark_out_format=json >"$raw/udp.txt" 2>&1 ||
  kpx_die "udp_relay_bench failed (output: $raw/udp.txt)"
kpx_progress "flow table lookups at 1, 100, 1000 and 18,000 flows beside a list walk" \
  timeout --foreground 300 "$build/bench/udp/udp_flow_table_bench" --benchmark_color=false \
  --benchmark_min_time=0.2 >"$raw/udp-flow-table.txt" 2>&1 ||
  kpx_die "udp_flow_table_bench failed (output: $raw/udp-flow-table.txt)"
sed -n '/^ns per lookup/,$p' "$raw/udp-flow-table.txt" >&2

# Bulk TCP: an iperf3 server in the internet namespace; the client in the device namespace,
# once to the server's address, routed into tun0 (the TUN loop, the proxy, the uplink), once
# bound to the uplink address, which policy routing keeps out of the tunnel. The runs
# alternate, so a disturbance on the machine falls on both.
step "bulk TCP through the tunnel (iperf3)"
kpx_workdir bench
kpx_topology_up || kpx_die "cannot make the namespaces"
kpx_start_iperf_server || kpx_die "the iperf3 server did not start (see $KPX_WORK/iperf3.log)"
if ! kpx_start_host "$build"; then
  tail -n 20 "$KPX_WORK/host.out" "$KPX_WORK/kpx.log" >&2
  kpx_die "the Java host did not start"
fi
# iperf NAME [ARGS...]: one transfer, its JSON report in $raw/tcp-NAME.json, and the CPU ticks
# that the host's process and its TUN loop thread spent meanwhile in $raw/tcp-NAME.cpu
# ("host HOST_TICKS loop LOOP_TICKS ticks_per_s N").
iperf() {
  local name=$1 host0 loop0
  shift
  host0=$(kpx_cpu_ticks "$KPX_HOST_PID")
  loop0=$(kpx_cpu_ticks "$KPX_HOST_PID" kpx-tun-loop)
  kpx_iperf "$TCP_SECONDS" "$raw/tcp-$name.json" "$KPX_SERVER" --omit 1 "$@" || return
  printf 'host %d loop %d ticks_per_s %d\n' $(($(kpx_cpu_ticks "$KPX_HOST_PID") - host0)) \
    $(($(kpx_cpu_ticks "$KPX_HOST_PID" kpx-tun-loop) - loop0)) "$(getconf CLK_TCK)" >"$raw/tcp-$name.cpu"
}
tcp_runs() {
  iperf upload-tunnel && iperf upload-direct --bind 192.0.2.1 &&
    iperf download-tunnel --reverse && iperf download-direct --reverse --bind 192.0.2.1
}
kpx_progress "iperf3 upload and download, through the tunnel and without it, ${TCP_SECONDS} s each" tcp_runs ||
  kpx_die "an iperf3 transfer failed (reports in $raw)"
kpx_stop_host || kpx_die "the Java host did not stop cleanly"
cp "$KPX_WORK/host.out" "$raw/host.out"

step "report"
python3 bench/report.py "$raw" "$out" || kpx_die "could not read the benchmarks' output (in $raw)"
gnuplot -e "data='$out/chart'; output='$out/chart.png'" bench/chart.gp ||
  kpx_die "gnuplot could not draw $out/chart.png"
echo "figures: $out/results.json, chart: $out/chart.png, each benchmark's output: $raw/"
