#!/usr/bin/env bash
# The main job: the tunnel working end to end on this machine. As root it installs what is
# missing, builds (build-demo/), makes a "device" and an "internet" network namespace with
# a TUN device between the applications and the library, and two routers to a server behind
# the internet, starts the reference Java host (both loops, the TCP proxy, the DNS service,
# the protection method), runs real clients through the tunnel and reports what they got.
# Every namespace and process it made is removed on exit, Ctrl-C included. Nothing is sent
# outside these namespaces.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=../tests/e2e/lib.sh
source tests/e2e/lib.sh
kpx_trap_cleanup

kpx_require_privileges "" "$@"
build=$KPX_ROOT/build-demo
failures=0
IPERF_SECONDS=1
iperf_runs=0
step() { printf '\n== %s\n' "$*"; }
row() { printf '  %-6s %-34s %s\n' "$1" "$2" "$3"; }
judge() { # judge STATUS: sets VERDICT to ok or FAILED and counts the failures
  if [ "$1" = 0 ]; then VERDICT=ok; else
    VERDICT=FAILED
    failures=$((failures + 1))
  fi
}
mib_s() { awk -v b="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.1f MiB/s", b / s / 1048576; else print "-" }'; }
# Asks the DNS server SERVER from the device namespace for the TYPE record of KPX_DNS_NAME and
# judges the answer against EXPECTED; sets answer, and ms to the time dig took.
# dig_judged SERVER TYPE EXPECTED
dig_judged() {
  local start
  start=$(date +%s%N)
  answer=$(kpx_in dev dig +short +time=2 +tries=2 @"$1" "$KPX_DNS_NAME" "$2" 2>&1)
  ms=$((($(date +%s%N) - start) / 1000000))
  [ "$answer" = "$3" ]
  judge $?
}
# A row for UDP echoes from the device namespace to ADDRESS:KPX_ECHO_PORT, run with netkit's
# OPTIONs, its summary and NOTE shown: echo_row LABEL WHAT NOTE ADDRESS OPTION...
echo_row() {
  local label=$1 what=$2 note=$3 address=$4 line
  shift 4
  line=$(kpx_in dev "$KPX_PYTHON" tests/e2e/netkit.py udp-echo "$address" "$KPX_ECHO_PORT" "$@" --seed "$$" 2>&1)
  judge $?
  row "$label" "$what" "${line#udp echo: }$note: $VERDICT"
}
# A row for three pings through the relay's echo flow: ping_row LABEL ADDRESS NOTE
ping_row() {
  local line
  line=$(kpx_ping 3 "$2")
  judge $?
  row "$1" "ping -c 3 $2" "$line, $3: $VERDICT"
}

echo "libkpx demo: TCP and UDP through the tunnel, with a real JVM host and real clients"

step "1. Debian packages (scripts/deps.sh)"
kpx_progress "checking and installing packages" ./scripts/deps.sh || kpx_die "could not install the packages"
echo "  ok"

step "2. build ($build)"
start=$SECONDS
mkdir -p "$build"
kpx_progress "building libkpx.so, libkpxhost.so and kpx.jar" bash -c "
  cmake -S . -B '$build' -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKPX_BUILD_TESTS=OFF \
    -DKPX_BUILD_BENCH=OFF >'$build/build.log' 2>&1 &&
  cmake --build '$build' -j $(nproc) --target kpx kpxhost kpx_java >>'$build/build.log' 2>&1" ||
  {
    tail -n 30 "$build/build.log"
    kpx_die "the build failed (log: $build/build.log)"
  }
echo "  ok ($((SECONDS - start)) s): $build/libkpx.so, $build/java/kpx.jar"

step "3. namespaces and TUN device"
kpx_workdir demo
kpx_topology_up || kpx_die "cannot make the namespaces"
kpx_chain_up || kpx_die "cannot make the path of routers"
echo "  device   $KPX_DEV: tun0 $KPX_TUN_ADDR/32 (MTU 1500), routes into tun0 for 203.0.113.37,"
echo "           198.51.100.0/24 and 9.9.9.9; uplink0 192.0.2.1/30; marked ($KPX_MARK) and"
echo "           192.0.2.1-bound sockets leave by the uplink (ip rule, table 100); IPv6:"
echo "           tun0 $KPX_TUN_ADDR6/128, routes into tun0 for 2001:db8:6b70::25,"
echo "           2001:db8:5::/64 and $KPX_DNS6; uplink0 $KPX_UPLINK6/64"
echo "  internet $KPX_INET: uplink1 192.0.2.2/30, servers on $KPX_SERVER, 9.9.9.9 and $KPX_SERVER6"
echo "  path     $KPX_INET -> $KPX_R1 -> $KPX_R2 (MTU $KPX_PATH_MTU between them) -> $KPX_SRV:"
echo "           routers ${KPX_PATH_HOPS[1]} and ${KPX_PATH_HOPS[2]}, destinations from $KPX_PATH_DEST"
kpx_progress "making 50 MiB of test data and a TLS certificate" kpx_make_content 50 200
kpx_start_servers || kpx_die "the servers did not start (logs in $KPX_WORK)"
echo "  servers: HTTP :80, TLS :443 (certificate made now), UDP echo :$KPX_ECHO_PORT (both"
echo "           families), DNS on 9.9.9.9:53 ($KPX_DNS_NAME = $KPX_OTHER_SERVER)"
echo "  host's DNS service: dnsmasq on 127.0.0.1:$KPX_DNS_PORT ($KPX_DNS_NAME = $KPX_SERVER and"
echo "           $KPX_SERVER6)"

step "4. the Java host (com.kestrin.kpx.ReferenceHost)"
if ! kpx_start_host "$build"; then
  cat "$KPX_WORK/host.out" "$KPX_WORK/kpx.log" | tail -n 20
  kpx_die "the Java host did not start"
fi
kpx_report '^ready:' | sed 's/^/  /'
echo "  protection: static boolean Protector.protect(int) sets SO_MARK $KPX_MARK"
grep -E 'Going Up$' "$KPX_WORK/kpx.log" | sed 's/^/  log: /'
# A capture of what the apps send and receive, from here to step 8.
capture=$KPX_WORK/demo.pcap
kpx_host_do "capture-start $capture" || kpx_die "the host did not start the capture"
kpx_report '^capture: into' | sed 's/^/  /'

step "5. clients in the device namespace, through tun0"
url="http://$KPX_SERVER"
out=$KPX_WORK/out
mkdir -p "$out"

stats=$(kpx_progress "HTTP download, 50 MiB" kpx_in dev curl -sS --max-time 120 -o "$out/big.bin" \
  -w '%{size_download} %{time_total}' "$url/big.bin" 2>&1)
read -r bytes secs <<<"$stats"
sha=$(sha256sum "$out/big.bin" 2>/dev/null | cut -d' ' -f1)
ok=1
[ "$sha" = "$KPX_BIG_SHA" ] && [ "${bytes:-0}" = "$KPX_BIG_BYTES" ] && ok=0
judge $ok
row HTTP "GET /big.bin" "${bytes:-0} bytes in ${secs:-?} s, $(mib_s "${bytes:-0}" "${secs:-0}"), sha256 $([ "$sha" = "$KPX_BIG_SHA" ] && echo matches || echo DIFFERS): $VERDICT"
rm -f "$out/big.bin"
# For comparison, the same download from the uplink address, kept out of the tunnel.
stats=$(kpx_in dev curl -sS --max-time 60 -o /dev/null --interface 192.0.2.1 \
  -w '%{size_download} %{time_total}' "$url/big.bin" 2>&1)
read -r bytes secs <<<"$stats"
row "" "the same, without the tunnel" "${bytes:-0} bytes in ${secs:-?} s, $(mib_s "${bytes:-0}" "${secs:-0}") (curl --interface 192.0.2.1: out of the uplink)"

read -r answered secs <<<"$(kpx_parallel_gets "$url" "$out" small 60)"
[ "$answered" -eq 200 ]
judge $?
row HTTP "200 parallel GETs /small/N.txt" "$answered/200 answered byte for byte in $secs s: $VERDICT"

stats=$(kpx_progress "TLS download, 50 MiB" kpx_in dev curl -sS --max-time 120 --cacert "$KPX_WORK/tls.crt" \
  -o "$out/big.bin" -w '%{size_download} %{time_total}' "https://$KPX_SERVER/big.bin" 2>&1)
read -r bytes secs <<<"$stats"
sha=$(sha256sum "$out/big.bin" 2>/dev/null | cut -d' ' -f1)
ok=1
[ "$sha" = "$KPX_BIG_SHA" ] && ok=0
judge $ok
row TLS "GET https://$KPX_SERVER/big.bin" "${bytes:-0} bytes in ${secs:-?} s, $(mib_s "${bytes:-0}" "${secs:-0}"), certificate checked (--cacert), sha256 $([ "$sha" = "$KPX_BIG_SHA" ] && echo matches || echo DIFFERS): $VERDICT"
rm -f "$out/big.bin"

dig_judged 9.9.9.9 A "$KPX_SERVER"
row DNS "dig @9.9.9.9 $KPX_DNS_NAME" "$answer in $ms ms, answered by the host's DNS on 127.0.0.1:$KPX_DNS_PORT (redirected): $VERDICT"
dig_judged "$KPX_SERVER" A "$KPX_OTHER_SERVER"
row DNS "dig @$KPX_SERVER $KPX_DNS_NAME" "$answer, answered by the internet's DNS (not redirected): $VERDICT"

echo_row UDP "echo to $KPX_SERVER:$KPX_ECHO_PORT" "" "$KPX_SERVER" --count 1000 --flows 4 --max-size 1400
ping_row ICMP "$KPX_SERVER" "through the relay's unprivileged ICMP socket"
ping_row ICMPv6 "$KPX_SERVER6" "through an unprivileged ICMPv6 socket"
# ICMP errors from the way: each router's time exceeded and the destination's port
# unreachable come back through the relay's sockets and into tun0.
hops=$(kpx_traceroute_hops -U "$KPX_PATH_DEST")
[ "$hops" = "${KPX_PATH_HOPS[*]} $KPX_PATH_DEST" ]
judge $?
row ICMP "traceroute -U $KPX_PATH_DEST" "hops $hops: the internet namespace, r1, r2, the destination: $VERDICT"
line=$(kpx_in dev "$KPX_PYTHON" tests/e2e/netkit.py udp-refused "$KPX_PATH_DEST" 9 --timeout 1 2>&1)
judge $?
row ICMP "UDP to $KPX_PATH_DEST:9 (closed)" "${line#udp refused: } (its port unreachable relayed): $VERDICT"
row "" "the errors handed back, counted" "$(kpx_pull_counters | paste -sd, - | sed 's/,/, /g')"
row UDP "protected flow sockets" "$(kpx_report '^protect fd=[0-9]+ .* ok' | wc -l) sockets marked by the host before their first datagram"

stats=$(kpx_in dev curl -6 -sS --max-time 60 --cacert "$KPX_WORK/tls.crt" -o "$out/tls6.bin" \
  -w '%{size_download} %{time_total}' "https://[$KPX_SERVER6]/small/7.txt" 2>&1)
read -r bytes secs <<<"$stats"
cmp -s "$KPX_WORK/www/small/7.txt" "$out/tls6.bin"
judge $?
row IPv6 "curl -6 https://[$KPX_SERVER6]/small/7.txt" "${bytes:-0} bytes in ${secs:-?} s through [2001:db8:6b70::25] and the IPv6 proxy, destination from getCacheEntry6, byte for byte: $VERDICT"
dig_judged "$KPX_DNS6" AAAA "$KPX_SERVER6"
row IPv6 "dig AAAA @$KPX_DNS6 $KPX_DNS_NAME" "$answer in $ms ms, answered by the host's DNS on 127.0.0.1:$KPX_DNS_PORT (redirected), from [$KPX_DNS6]:53 as dig requires: $VERDICT"
echo_row IPv6 "UDP echo to [$KPX_SERVER6]:$KPX_ECHO_PORT" ", through IPv6-only protected flow sockets" \
  "$KPX_SERVER6" --count 1000 --flows 4 --max-size 1400
echo_row UDP "20,000-byte datagrams at MTU 1500" " (sent in IPv4 fragments, reassembled by the TUN loop)" \
  "$KPX_SERVER" --sizes 20000,20000,20000 --flows 1

step "6. throughput, iperf3 uploads of ${IPERF_SECONDS} s from the device namespace"
kpx_start_iperf_server || kpx_die "the iperf3 server did not start (see $KPX_WORK/iperf3.log)"
# iperf_row LABEL WHAT NOTE ADDRESS [IPERF3 ARGS...]: one transfer, its figures in a row
iperf_row() {
  local label=$1 what=$2 note=$3 address=$4 json
  shift 4
  json=$out/iperf-$((++iperf_runs)).json
  kpx_iperf "$IPERF_SECONDS" "$json" "$address" "$@"
  judge $?
  row "$label" "$what" "$(kpx_iperf_summary "$json" 2>/dev/null || echo "no report")$note: $VERDICT"
}
iperf_row TCP "IPv4, tun0 MTU 1500" "" "$KPX_SERVER"
iperf_row "" "the same, without the tunnel" " (bound to 192.0.2.1: out of the uplink, MTU 1500)" \
  "$KPX_SERVER" --bind 192.0.2.1
# The MTU the README recommends, set while the host runs as mtu.sh does; back to 1500 after.
ip -n "$KPX_DEV" link set tun0 mtu 9000
iperf_row TCP "IPv4, tun0 MTU 9000" "" "$KPX_SERVER"
iperf_row TCP "IPv6, tun0 MTU 9000" " (through the IPv6 proxy)" "$KPX_SERVER6"
iperf_row "" "the same, without the tunnel" " (bound to $KPX_UPLINK6, MTU 1500)" \
  "$KPX_SERVER6" --bind "$KPX_UPLINK6"
iperf_row UDP "1400-byte datagrams at 500 Mbit/s" " (through the relay and its flow socket)" \
  "$KPX_SERVER" --udp --bitrate 500M --length 1400
ip -n "$KPX_DEV" link set tun0 mtu 1500
echo "  the tunnel is slower than the direct path: each of its packets passes the kernel's stack"
echo "  twice (into tun0 and out to the TUN loop, back in and on to the proxy), then the proxy's"
echo "  own connection once more"

step "7. real destinations the proxy got from getCacheEntry"
kpx_wait_lines 10 202 kpx_report '^proxy: conn '
kpx_report '^proxy: conn ' | sed -n 's/.* -> \([^ ]*\) .*/\1/p' | sort | uniq -c |
  while read -r count dest; do
    example=$(kpx_report "^proxy: conn .* -> $dest " | head -n1 | sed 's/.*(\(getCacheEntry.*\))$/\1/')
    printf '  %-20s %4d connections   e.g. %s\n' "$dest" "$count" "$example"
  done

step "8. per-flow figures and the capture"
# The host's pull of the figures (FlowFigures.pull): one line a flow, "PROTO APP -> DEST out
# PACKETS/BYTES in PACKETS/BYTES HOW #SERIAL"; the largest TCP flows and the UDP and ICMP
# ones, a few of each.
pulls=$(grep -c '^host: figures #' "$KPX_WORK/host.out")
kpx_host_do figures
figures=$(sed -n "s/^host: figure #$((pulls + 1)) //p" "$KPX_WORK/host.out")
printf '  %s flows in the pull (live and ended since the last pull), among them:\n' \
  "$(printf '%s\n' "$figures" | grep -c .)"
printf '  %-5s %-46s %-28s %-17s %-17s %s\n' proto app "destination (the real one)" "out pkts/bytes" \
  "in pkts/bytes" how
{
  printf '%s\n' "$figures" | awk '$1 == "tcp"' | sort -t/ -k3 -rn | head -n 3
  printf '%s\n' "$figures" | awk '$1 != "tcp"' | head -n 6
} | awk '{ printf "  %-5s %-46s %-28s %-17s %-17s %s\n", $1, $2, $4, $6, $8, $9 }'
[ -n "$(printf '%s\n' "$figures" | awk '$1 == "tcp" && $4 == "'"$KPX_SERVER"':80"')" ]
judge $?
echo "  the 50 MiB download is among them, with its real destination $KPX_SERVER:80: $VERDICT"
kpx_host_do capture-stop
kpx_report '^capture: [0-9]+ bytes written' | sed 's/^/  /'
packets=$(tcpdump -n -r "$capture" 2>/dev/null | wc -l)
icmp=$(tcpdump -n -r "$capture" icmp or icmp6 2>/dev/null | wc -l)
proxied=$(tcpdump -n -r "$capture" tcp port 1337 2>/dev/null | wc -l)
tcpdump -n -r "$capture" 2>/dev/null | grep -m 2 ' UDP\|\.53:' | sed 's/^/  tcpdump: /'
tcpdump -n -r "$capture" icmp 2>/dev/null | head -n 2 | sed 's/^/  tcpdump: /'
[ "$packets" -gt 0 ] && [ "$icmp" -gt 0 ] && [ "$proxied" -eq 0 ]
judge $?
echo "  tcpdump -r reads $packets packets ($icmp ICMP), with the apps' real addresses and none of the proxy's port 1337: $VERDICT"

step "9. counters"
cells=$(kpx_pull_counters)
echo "  after the traffic above: ${cells:-all zero}"
echo "  now sending, on purpose, what the loops must refuse: 3 ICMP timestamp requests into the"
echo "  tunnel, a TCP SYN to 203.0.113.37:9 (a port no connection used), an application"
echo "  packet sent to the relay's control port by another process, a control byte 0x44"
faults=$(kpx_inject_faults)
judge $?
echo "  counted meanwhile: $(printf '%s\n' "$faults" | paste -sd, - | sed 's/,/, /g'): $VERDICT"

step "10. stop"
kpx_stop_host
host_status=$?
kpx_report '^cpu time:' | sed 's/^/  /'
for loop in "tun loop" "udp relay"; do
  kpx_report "^$loop (stopped in|did not stop|ended with)" | sed 's/^/  /'
done
tun_ms=$(kpx_report '^tun loop stopped in' | sed -n 's/.* in \([0-9]*\) ms/\1/p')
udp_ms=$(kpx_report '^udp relay stopped in' | sed -n 's/.* in \([0-9]*\) ms/\1/p')
[ "$host_status" = 0 ] && [ "${tun_ms:-9999}" -le 1500 ] && [ "${udp_ms:-9999}" -le 1500 ]
judge $?
echo "  both loops returned within about a second of their stop call: $VERDICT"
grep -E 'Going (Up|Down)$' "$KPX_WORK/kpx.log" | sed 's/^/  log: /'
echo "  counters pulled at the stop (ERROR_TYPE[detail] = count):"
last=$(grep -c '^host: counters #' "$KPX_WORK/host.out")
cells=$(kpx_report "^counter #$last " | sed "s/^counter #$last //")
printf '%s\n' "${cells:-all zero}" | sed 's/^/    /'
kpx_report '^descriptors before start: [0-9]+, after' | sed 's/^/  /'
kpx_report '^descriptor (left open|closed):' | sed 's/^/  /'
[ -z "$(kpx_report '^descriptor left open:')" ] || failures=$((failures + 1))
kpx_report '^proxy summary' | sed 's/^/  /'

echo
if [ "$failures" -eq 0 ]; then
  echo "demo: every scenario passed; removing the namespaces and processes"
else
  echo "demo: $failures scenario(s) FAILED (the library's log: $KPX_WORK/kpx.log, kept)"
  # shellcheck disable=SC2034 # kpx_cleanup keeps the work directory then
  KPX_KEEP_WORK=1
fi
[ "$failures" -eq 0 ]
