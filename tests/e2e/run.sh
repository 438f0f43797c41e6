#!/usr/bin/env bash
# tests/e2e/run.sh BUILD_DIR: the tunnel end to end, as root, on a real TUN device in
# network namespaces that this script makes and removes (see lib.sh for the topology),
# with the reference Java host running both loops and real clients: curl, dig, a UDP echo;
# then ICMP errors from two routers on the way and the destination (icmp.sh), TCP and UDP
# at three MTUs up to 65535 (mtu.sh), faults with the real host (faults.sh), load through tunnel and proxy,
# the uplink replaced under running flows (uplink.sh), and the UDP
# soak and leak checks in a host of their own (soak.sh), a flood of flows in another
# (flood.sh), how the relay maps UDP in a third (mapping.sh), and a packet capture read back
# by tcpdump (capture.sh), and the per-flow figures (figures.sh). KPX_SOAK=1 runs the full load
# (10,000 TCP connections, 100,000 UDP datagrams; a few minutes), otherwise a short one.
# A BUILD_DIR built with sanitizers runs the JVMs with their runtimes, and any report
# fails the run. Prints PASS or FAIL per scenario and ends with "e2e: N passed, N failed".
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"
# shellcheck source=faults.sh
source "$here/faults.sh"
# shellcheck source=soak.sh
source "$here/soak.sh"
# shellcheck source=flood.sh
source "$here/flood.sh"
# shellcheck source=mtu.sh
source "$here/mtu.sh"
# shellcheck source=uplink.sh
source "$here/uplink.sh"
# shellcheck source=mapping.sh
source "$here/mapping.sh"
# shellcheck source=capture.sh
source "$here/capture.sh"
# shellcheck source=figures.sh
source "$here/figures.sh"
# shellcheck source=icmp.sh
source "$here/icmp.sh"
kpx_trap_cleanup

kpx_require_privileges "" "$@"
build=$(cd "${1:-build}" 2>/dev/null && pwd) || kpx_die "no build directory ${1:-build}"
# Up to date with the sources: a no-op after the build of the other test stages.
cmake --build "$build" --target kpx kpxhost kpx_java -j "$(nproc)" >/dev/null ||
  kpx_die "cannot build libkpx.so, libkpxhost.so and kpx.jar in $build"

passed=0
failed=0
result() { # result NAME OK DETAIL
  if [ "$2" = 0 ]; then
    passed=$((passed + 1))
    printf 'PASS  %s: %s\n' "$1" "$3"
  else
    failed=$((failed + 1))
    printf 'FAIL  %s: %s\n' "$1" "$3"
  fi
}
check() { # check NAME DETAIL CMD...: the scenario passes when CMD succeeds
  local name=$1 detail=$2
  shift 2
  "$@"
  result "$name" $? "$detail"
}

kpx_workdir e2e
KPX_KEEP_WORK=${KPX_KEEP_WORK:-}
kpx_topology_up || kpx_die "cannot build the namespaces"
kpx_chain_up || kpx_die "cannot build the path of routers"
# Nothing may leave the namespaces: no default route in any, and no link but loopback, the
# TUN device, the veth pair between the device and the internet, and those of the path.
check "topology isolated" \
  "no route out of $KPX_DEV, $KPX_INET, $KPX_R1, $KPX_R2 and $KPX_SRV; links lo, tun0, uplink0 | lo, to-r1, uplink1 | lo, to-inet, to-r2 | lo, to-r1, to-srv | lo, to-r2" \
  kpx_isolated "dev:lo tun0 uplink0" "inet:lo to-r1 uplink1" "r1:lo to-inet to-r2" \
  "r2:lo to-r1 to-srv" "srv:lo to-r2"
kpx_make_content 50 200
kpx_start_servers || kpx_die "the servers did not come up (see $KPX_WORK/*.log)"
# Every descriptor the loops make lies above 1023, as in an app process with many open.
if ! kpx_start_host "$build" --occupy-fds 1100; then
  cat "$KPX_WORK/host.out" "$KPX_WORK/kpx.log" >&2
  kpx_die "the Java host did not start"
fi
tun_fd=$(kpx_report '^ready:' | sed -n 's/.*fd=\([0-9]*\).*/\1/p')
echo "host up: TUN descriptor $tun_fd, work directory $KPX_WORK"
out=$KPX_WORK/out
mkdir -p "$out"
url="http://$KPX_SERVER"

# --- TCP through the redirect and the proxy
stats=$(kpx_in dev curl -sS --max-time 60 -o "$out/big.bin" \
  -w '%{size_download} %{time_total} %{speed_download}' "$url/big.bin" 2>&1)
read -r bytes secs speed <<<"$stats"
sha=$(sha256sum "$out/big.bin" 2>/dev/null | cut -d' ' -f1)
# The same download from the uplink address, which policy routing keeps out of the
# tunnel: the reference for the figure, not a test.
direct=$(kpx_in dev curl -sS --max-time 60 -o /dev/null --interface 192.0.2.1 \
  -w '%{speed_download}' "$url/big.bin" 2>/dev/null)
check "tcp bulk download" \
  "${bytes:-0} bytes in ${secs:-?} s, $(awk -v s="${speed:-0}" 'BEGIN{printf "%.1f", s/1048576}') MiB/s (without the tunnel: $(awk -v s="${direct:-0}" 'BEGIN{printf "%.1f", s/1048576}') MiB/s), sha256 $([ "$sha" = "$KPX_BIG_SHA" ] && echo matches || echo DIFFERS)" \
  test "$sha" = "$KPX_BIG_SHA" -a "${bytes:-0}" = "$KPX_BIG_BYTES"
rm -f "$out/big.bin"

read -r answered secs <<<"$(kpx_parallel_gets "$url" "$out" small 30)"
check "tcp 200 concurrent requests" "$answered/200 answered byte for byte in $secs s" \
  test "$answered" -eq 200

stats=$(kpx_in dev curl -sS --max-time 20 --cacert "$KPX_WORK/tls.crt" -o "$out/tls.bin" \
  -w '%{size_download} %{time_total}' "https://$KPX_SERVER/small/7.txt" 2>&1)
check "tcp TLS download" "curl --cacert over TLS: $stats" \
  cmp -s "$KPX_WORK/www/small/7.txt" "$out/tls.bin"

# A local client that connects to the proxy itself, not through the tunnel, is refused.
kpx_in dev curl -s --max-time 3 -o /dev/null "http://$KPX_TUN_ADDR:1337/"
kpx_wait 5 grep -q "^host: proxy: refused $KPX_TUN_ADDR:" "$KPX_WORK/host.out"
check "tcp proxy refuses direct clients" \
  "$(kpx_report '^proxy: refused' | head -n1)" test $? -eq 0

# Wait until the proxy has closed every connection, then count what it was told.
kpx_wait_lines 10 202 kpx_report '^proxy: conn '
relayed=$(kpx_report '^proxy: conn ' | wc -l)
wrong=$(kpx_report '^proxy: conn ' | grep -vcE -- "-> $KPX_SERVER:(80|443) ")
check "tcp real destinations" \
  "getCacheEntry gave $relayed destinations, $wrong of them not $KPX_SERVER:80/443" \
  test "$relayed" -ge 202 -a "$wrong" -eq 0

# --- TCP connections that share a source port
# Linux gives one local port to connections towards different destinations; each must
# reach the proxy from a port of its own and get its own server's answer. Servers: the
# HTTP server on 80, another on 8080 with other content, and the answer server on 50 ports.
mkdir -p "$KPX_WORK/www-8080"
head -c 300000 /dev/urandom >"$KPX_WORK/www/shared.bin"
head -c 300000 /dev/urandom >"$KPX_WORK/www-8080/shared.bin"
kpx_spawn http-8080 inet "$KPX_PYTHON" "$here/netkit.py" http-server "$KPX_SERVER" 8080 "$KPX_WORK/www-8080"
kpx_spawn answers inet "$KPX_PYTHON" "$here/netkit.py" tcp-answer-server "$KPX_SERVER" 7100 50
if ! kpx_wait 15 kpx_listening inet tcp 8080 || ! kpx_wait 15 kpx_listening inet tcp 7149; then
  kpx_die "the servers on 8080 and 7100..7149 did not come up"
fi
# "P D" of every connection that the proxy relayed since the report had LINES lines, P the
# application's port that getOriginalPort gave: _relayed_pairs LINES
_relayed_pairs() {
  tail -n +"$(($1 + 1))" "$KPX_WORK/host.out" |
    sed -nE 's/^host: proxy: conn [0-9]+ from 203\.0\.113\.37:[0-9]+ -> [0-9.]+:([0-9]+) .*getOriginalPort\([0-9]+\) = ([0-9]+)\)$/\2 \1/p' |
    sort
}
# The pairs of _relayed_pairs whose application port is PORT: _relayed_from LINES PORT
_relayed_from() { _relayed_pairs "$1" | grep "^$2 "; }
since=$(wc -l <"$KPX_WORK/host.out")
shared_line=$(kpx_in dev "$KPX_PYTHON" "$here/netkit.py" tcp-shared-port "$KPX_SERVER" \
  --get 80 /shared.bin "$KPX_WORK/www/shared.bin" \
  --get 8080 /shared.bin "$KPX_WORK/www-8080/shared.bin" 2>&1)
shared_status=$?
shared_port=$(printf '%s\n' "$shared_line" | sed -n 's/.* from [0-9.]*:\([0-9]*\):.*/\1/p')
kpx_wait_lines 10 2 _relayed_from "$since" "${shared_port:-none}"
proxy_ports=$(tail -n +"$((since + 1))" "$KPX_WORK/host.out" |
  grep -E "getOriginalPort\([0-9]+\) = ${shared_port:-none}\)$" |
  sed -nE 's/.* from 203\.0\.113\.37:([0-9]+) .*/\1/p' | sort -u | paste -sd' ' -)
check "tcp connections sharing a source port" \
  "${shared_line#tcp shared port: }; the proxy saw them from ports ${proxy_ports:-none}, each told the original port $shared_port" \
  test "$shared_status" -eq 0 -a "$(_relayed_pairs "$since" | grep -cE "^${shared_port:-none} (80|8080)$")" -eq 2 \
  -a "$(printf '%s\n' "$proxy_ports" | wc -w)" -eq 2

since=$(wc -l <"$KPX_WORK/host.out")
fanout_line=$(kpx_in dev "$KPX_PYTHON" "$here/netkit.py" tcp-fanout "$KPX_SERVER" 7100 50 \
  --connections 400 --pairs "$KPX_WORK/fanout.pairs" --timeout 60 2>&1)
fanout_status=$?
kpx_wait_lines 20 400 _relayed_pairs "$since"
unmatched=$(sort "$KPX_WORK/fanout.pairs" 2>/dev/null | comm -23 - <(_relayed_pairs "$since") | wc -l)
remapped=$(tail -n +"$((since + 1))" "$KPX_WORK/host.out" | grep '^host: proxy: conn ' |
  sed -nE 's/.* from 203\.0\.113\.37:([0-9]+) .*getOriginalPort\([0-9]+\) = ([0-9]+)\)$/\1 \2/p' |
  awk '$1 != $2' | wc -l)
check "tcp 400 connections to 50 destinations" \
  "$(printf '%s\n' "$fanout_line" | head -n1 | sed 's/^tcp fanout: //'); $remapped reached the proxy from a remapped port, $unmatched not told their own port and destination" \
  test "$fanout_status" -eq 0 -a "$unmatched" -eq 0

# --- IPv6 TCP through the redirect and the IPv6 proxy
url6="http://[$KPX_SERVER6]"
since=$(wc -l <"$KPX_WORK/host.out")
stats=$(kpx_in dev curl -6 -sS --max-time 60 -o "$out/big6.bin" \
  -w '%{size_download} %{time_total} %{speed_download}' "$url6/big.bin" 2>&1)
read -r bytes secs speed <<<"$stats"
sha=$(sha256sum "$out/big6.bin" 2>/dev/null | cut -d' ' -f1)
check "tcp6 bulk download" \
  "curl -6: ${bytes:-0} bytes in ${secs:-?} s, $(awk -v s="${speed:-0}" 'BEGIN{printf "%.1f", s/1048576}') MiB/s, sha256 $([ "$sha" = "$KPX_BIG_SHA" ] && echo matches || echo DIFFERS)" \
  test "$sha" = "$KPX_BIG_SHA" -a "${bytes:-0}" = "$KPX_BIG_BYTES"
rm -f "$out/big6.bin"
read -r answered secs <<<"$(kpx_parallel_gets "$url6" "$out" small6 30 -6)"
check "tcp6 200 concurrent requests" "$answered/200 answered byte for byte" test "$answered" -eq 200
stats=$(kpx_in dev curl -6 -sS --max-time 20 --cacert "$KPX_WORK/tls.crt" -o "$out/tls6.bin" \
  -w '%{size_download} %{time_total}' "https://[$KPX_SERVER6]/small/7.txt" 2>&1)
check "tcp6 TLS download" "curl -6 --cacert over TLS: $stats" \
  cmp -s "$KPX_WORK/www/small/7.txt" "$out/tls6.bin"
# Every connection reached the IPv6 proxy from the IPv6 redirect address, and
# getCacheEntry6 gave it its real destination.
relayed6() { tail -n +"$((since + 1))" "$KPX_WORK/host.out" | grep -c '^host: proxy6: conn '; }
kpx_wait 10 test "$(relayed6)" -ge 202
wrong=$(tail -n +"$((since + 1))" "$KPX_WORK/host.out" | grep '^host: proxy6: conn ' |
  grep -vcE -- "from \[2001:db8:6b70:0:0:0:0:25\]:[0-9]+ -> \[2001:db8:5:0:0:0:0:7\]:(80|443) ")
check "tcp6 real destinations" \
  "getCacheEntry6 gave $(relayed6) destinations, $wrong of them not [$KPX_SERVER6]:80/443 from the redirect address; $(tail -n +"$((since + 1))" "$KPX_WORK/host.out" | grep -m1 '^host: proxy6: conn ' | sed 's/^host: //')" \
  test "$(relayed6)" -ge 202 -a "$wrong" -eq 0

# --- DNS through the relay
answer=$(kpx_in dev dig +short +time=2 +tries=2 @9.9.9.9 "$KPX_DNS_NAME" A 2>&1)
check "dns redirect" "dig @9.9.9.9 $KPX_DNS_NAME -> $answer (the host's DNS on 127.0.0.1:$KPX_DNS_PORT answers $KPX_SERVER)" \
  test "$answer" = "$KPX_SERVER"
answer=$(kpx_in dev dig +short +time=2 +tries=2 @"$KPX_SERVER" "$KPX_DNS_NAME" A 2>&1)
check "dns not redirected" "dig @$KPX_SERVER $KPX_DNS_NAME -> $answer (the internet's DNS answers $KPX_OTHER_SERVER)" \
  test "$answer" = "$KPX_OTHER_SERVER"
# dig takes only an answer from the address it asked: this one must come from [2620:fe::fe]:53.
answer=$(kpx_in dev dig +short +time=2 +tries=2 @"$KPX_DNS6" "$KPX_DNS_NAME" AAAA 2>&1)
check "dns6 redirect" "dig AAAA @$KPX_DNS6 $KPX_DNS_NAME -> $answer (the host's DNS on 127.0.0.1:$KPX_DNS_PORT answers $KPX_SERVER6, from [$KPX_DNS6]:53)" \
  test "$answer" = "$KPX_SERVER6"

# --- UDP echo through protected sockets
before_udp_echo=$(kpx_report '^protect fd=' | wc -l)
echo_line=$(kpx_in dev "$KPX_PYTHON" "$here/netkit.py" udp-echo "$KPX_SERVER" "$KPX_ECHO_PORT" \
  --count 1000 --flows 4 --max-size 1400 --seed "$$" 2>&1)
echo_status=$?
check "udp echo" "${echo_line#udp echo: }" test "$echo_status" -eq 0
echo_line=$(kpx_in dev "$KPX_PYTHON" "$here/netkit.py" udp-echo "$KPX_SERVER6" "$KPX_ECHO_PORT" \
  --count 1000 --flows 4 --max-size 1400 --seed "$$" 2>&1)
echo_status=$?
check "udp6 echo" "[$KPX_SERVER6]:$KPX_ECHO_PORT: ${echo_line#udp echo: }" test "$echo_status" -eq 0
udp_echo_flows=$(($(kpx_report '^protect fd=' | wc -l) - before_udp_echo))

# --- Ping through the relay's echo flow (its socket is protected as a UDP flow's; the
# counter check below covers it too)
ping_line=$(kpx_ping 5)
ping_status=$?
check "icmp ping" "ping -c 5 through tun0: $ping_line" test "$ping_status" -eq 0
ping_line=$(kpx_ping 5 "$KPX_SERVER6")
ping_status=$?
check "icmp6 ping" "ping -c 5 through tun0: $ping_line" test "$ping_status" -eq 0

protected=$(kpx_report '^protect fd=[0-9]+ .* ok' | wc -l)
low=$(kpx_report '^protect fd=' | awk '{split($2, a, "="); if (a[2] < 1024) n++} END {print n + 0}')
check "udp sockets protected" \
  "$protected flow sockets marked $KPX_MARK before use, $low of them below descriptor 1024" \
  test "$protected" -ge 6 -a "$low" -eq 0

# --- Idle flows, each kind at its own timeout: DNS and ping flows close after 10 s, the
# other UDP flows live on for 120 s (the default idle timeout of the host's)
flows_so_far=$(kpx_report '^protect fd=' | wc -l)
log_mark=$(wc -l <"$KPX_WORK/kpx.log")
since_mark() { kpx_library_log | tail -n +"$((log_mark + 1))"; }
# A redirected DNS query of its own: its flow's socket, by descriptor and inode, must be gone
# within 15 s of the answer.
kpx_in dev dig +short +time=2 +tries=2 @9.9.9.9 "$KPX_DNS_NAME" A >/dev/null 2>&1
dns_since=$SECONDS
dns_fd=$(kpx_report '^protect fd=' | tail -n +"$((flows_so_far + 1))" | head -n1 | sed -n 's/^protect fd=\([0-9]*\) .*/\1/p')
dns_socket=$(readlink "/proc/$KPX_HOST_PID/fd/${dns_fd:-none}" 2>/dev/null)
dns_gone() { [ "$(readlink "/proc/$KPX_HOST_PID/fd/$dns_fd" 2>/dev/null)" != "$dns_socket" ]; }
# Meanwhile a UDP exchange keeps quiet for 12 s, longer than the DNS flow's timeout: its
# second datagram must go out through the first one's flow, with no new socket.
before_quiet=$(kpx_report '^protect fd=' | wc -l)
kpx_in dev "$KPX_PYTHON" "$here/netkit.py" udp-quiet "$KPX_SERVER" "$KPX_ECHO_PORT" \
  --silence 12 >"$KPX_WORK/quiet.out" 2>&1 &
quiet_pid=$!
kpx_wait "$((15 - (SECONDS - dns_since)))" dns_gone
dns_after=$((SECONDS - dns_since))
dns_closed_in_time() { [ -n "$dns_socket" ] && dns_gone && [ "$dns_after" -le 15 ]; }
check "dns flow closed within 15 s" \
  "the redirected query's flow socket (descriptor ${dns_fd:-none}, ${dns_socket:-no socket}) $(dns_gone && echo "gone" || echo "still open") $dns_after s after its answer" \
  dns_closed_in_time
wait "$quiet_pid"
quiet_status=$?
quiet_line=$(cat "$KPX_WORK/quiet.out")
quiet_sockets=$(($(kpx_report '^protect fd=' | wc -l) - before_quiet))
check "udp flow quiet for 12 s" \
  "${quiet_line#udp quiet: }; $quiet_sockets flow socket(s) protected for it" \
  test "$quiet_status" -eq 0 -a "$quiet_sockets" -eq 1
# Every DNS and ping flow has closed at its deadline with no traffic at all to wake the
# relay; the UDP echo flows and the quiet one are left. The per-flow CLOSED lines are
# rate-limited (a few a second): the size of the table after a collection tells.
long_flows=$((udp_echo_flows + quiet_sockets))
short_flows=$(($(kpx_report '^protect fd=' | wc -l) - long_flows))
idle_closed() { since_mark | grep -q -- " -- GARBAGE COLLECTION DONE (size=$long_flows) --"; }
kpx_wait 15 idle_closed
collections=$(since_mark | grep -c 'GARBAGE COLLECTION DONE')
check "udp idle flows collected by kind" \
  "$short_flows DNS and ping flows closed by $collections collections without traffic, $long_flows UDP flows left open ($(since_mark | grep 'GARBAGE COLLECTION DONE' | tail -n1 | sed 's/.*: //'))" \
  idle_closed
protected=$(kpx_report '^protect fd=[0-9]+ .* ok' | wc -l)

# --- Counters: none after clean traffic, then exactly the faults sent on purpose
cells=$(kpx_pull_counters | paste -sd, -)
check "counters after traffic" "${cells:-all zero}" test -z "$cells"

faults=$(kpx_inject_faults)
expected="ERR_INVALID_PACKET[0] = 3,ERR_TCP_FOREIGN_ANSWER[0] = N,ERR_UDP_CTRL_FOREIGN_SENDER[0] = 1,ERR_UDP_CTRL_UNKNOWN[68] = 1"
cells=$(printf '%s\n' "$faults" | sort | sed 's/^\(ERR_TCP_FOREIGN_ANSWER\[0\] = \)[1-9][0-9]*$/\1N/' | paste -sd, -)
got=$(printf '%s\n' "$faults" | paste -sd, -)
foreign_sent=$(kpx_report '^protect fd=' | wc -l)
check "counters count refused input" \
  "ICMP timestamp requests, an app's SYN to the redirect address, a foreign packet and byte 0x44 sent: ${got:-nothing counted}" \
  test "$cells" = "$expected" -a "$foreign_sent" -eq "$protected"

# --- ICMP errors from the path of routers: traceroute, tracepath, closed ports, no route
kpx_icmp_scenarios

# --- TCP and UDP at MTU 1500, 9000 and 65535
kpx_mtu_scenarios

# --- Faults with the real host, then load through tunnel and proxy
kpx_fault_scenarios
kpx_soak_sizes
soak_tcp "$SOAK_TCP_CONNECTIONS" "$SOAK_TCP_AT_ONCE"

# --- The uplink replaced under a UDP exchange and a ping; the hosts after it run on the new one
kpx_uplink_scenarios

# --- Per-flow figures of a download, UDP echoes, a DNS query and pings, by the host's pull
kpx_figures_scenarios

# --- Stop, descriptors
kpx_stop_host
host_status=$?
tun_ms=$(kpx_report '^tun loop stopped in' | sed -n 's/.* in \([0-9]*\) ms/\1/p')
udp_ms=$(kpx_report '^udp relay stopped in' | sed -n 's/.* in \([0-9]*\) ms/\1/p')
check "loops stop" "TUN loop returned ${tun_ms:-never} ms, UDP relay ${udp_ms:-never} ms after its stop call (host exit $host_status)" \
  test "$host_status" -eq 0 -a -n "$tun_ms" -a -n "$udp_ms" -a "${tun_ms:-9999}" -le 1500 -a "${udp_ms:-9999}" -le 1500

ups=$(kpx_library_log | grep -cE '^D/\[NDK\] (TunPacketHandler|UdpHookHandler): Going Up$')
downs=$(kpx_library_log | grep -cE '^D/\[NDK\] (TunPacketHandler|UdpHookHandler): Going Down$')
# Two runs, and one more of the relay, which a fault scenario stops and starts again.
check "loop log" "$ups \"Going Up\" and $downs \"Going Down\" lines" test "$ups" -eq 3 -a "$downs" -eq 3
# Every line of the library comes from the log that libkpx.so links: the platform's liblog
# ("TAG P MM-DD HH:MM:SS PID TID text") or ours (logcat's brief form, "P/TAG: text").
liblog_lines=$(grep -cE '^\[NDK\] [A-Za-z]+ [VDIWEF] [0-9]{2}-[0-9]{2} [0-9:]{8} ' "$KPX_WORK/kpx.log")
brief_lines=$(grep -cE '^[VDIWEF]/\[NDK\] [A-Za-z]+: ' "$KPX_WORK/kpx.log")
if readelf -d "$build/libkpx.so" | grep -q 'NEEDED.*\[liblog\.so'; then
  check "log lines from liblog" "libkpx.so links liblog: $liblog_lines lines in its form, $brief_lines in ours" \
    test "$liblog_lines" -gt 0 -a "$brief_lines" -eq 0
else
  check "log lines from our log" "libkpx.so links libkpxlog.so: $brief_lines lines in its form, $liblog_lines in liblog's" \
    test "$brief_lines" -gt 0 -a "$liblog_lines" -eq 0
fi

last=$(grep -c '^host: counters #' "$KPX_WORK/host.out")
cells=$(kpx_report "^counter #$last " | sed "s/^counter #$last //" | paste -sd, -)
check "counters at stop" "${cells:-all zero}" test -z "$cells" -a -n "$(kpx_report "^counters #$last: all zero")"

fds=$(kpx_report '^descriptors before start: [0-9]+, after')
leaked=$(kpx_report '^descriptor (left open|closed):' | paste -sd';' -)
check "descriptors" "${fds:-no report}${leaked:+; $leaked}" \
  test -n "$fds" -a -z "$leaked"
warnings=$(kpx_jni_warnings | head -n 3 | paste -sd';' -)
check "no JNI warnings" "-Xcheck:jni on every JNI call of the run: ${warnings:-none}" test -z "$warnings"

# --- The UDP soak and the leak checks, in a host of their own
kpx_leak_scenarios "$build"

# --- A flood of flows from another app, in a host held to 1024 descriptors
kpx_flood_scenario "$build"

# --- How the relay maps UDP: sockets per app endpoint, foreign senders, idle and DNS flows
kpx_mapping_scenarios "$build"
# --- A packet capture from the host's start to its stop, read by tcpdump
kpx_capture_scenario "$build"

if [ -n "$(kpx_sanitizer_env "$build" "$KPX_SANITIZER_LOGS")" ]; then
  reports=$(kpx_sanitizer_reports "$KPX_SANITIZER_LOGS")
  check "sanitizer reports" "$(sed -n 's/^KPX_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt") in both JVMs: ${reports:-none}" \
    test -z "$reports"
  for report in $reports; do head -n 30 "$report"; done
fi

if [ "$failed" -ne 0 ]; then
  echo "--- host report"
  sed -n 's/^host: //p' "$KPX_WORK/host.out" | grep -v '^proxy: conn \|^protect fd' | tail -n 40
  echo "--- library log (errors)"
  kpx_library_log | grep '^E/' | tail -n 20
fi
echo "e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
