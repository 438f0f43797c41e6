# shellcheck shell=bash
# Load, soak and leak scenarios of the end-to-end run, sourced by run.sh, which passes
# each result to its check. The sizes come from kpx_soak_sizes: with KPX_SOAK=1 (as CI
# runs it) the full load, otherwise a short one; the leak checks have the same size in
# both.
#
#   soak_tcp     CONNECTIONS echoed through tunnel and proxy by a TCP echo server in the
#                internet namespace, AT_ONCE of them held open together first, then at most
#                AT_ONCE at a time; every byte compared. TCP itself resends what the kernel
#                drops (the TUN device's queue when the TUN loop falls behind): those drops
#                and the resent segments are reported, and the library must count nothing.
#   soak_udp     ROUNDS of DATAGRAMS over FLOWS concurrent flows, fresh flows each round,
#                every datagram sent once and its echo compared; most rounds paced, the
#                last BURST ones not, so that the relay's control socket overflows. Every
#                lost datagram must be explained by a counter: the library's, or the
#                kernel's drops at a socket, an interface, a qdisc or a CPU's backlog. The
#                library's count of control socket overflows must equal the kernel's. After
#                each round the host sends FLUSH (closing the round's flows and bringing the
#                overflow count up to date). Descriptors and heap before the first round
#                and after the last: ROUNDS x FLOWS flows opened and closed.
#   soak_cycles  CYCLES starts and stops of both loops with one echoed datagram each (a new
#                flow and its protection), descriptors and heap compared around them.
#
# The leak checks run in a host of their own whose JVM does not compile (-Xint) and uses
# the serial collector: its C heap then stays still but for the library's use. Measured
# here, that JVM's heap moved by 0 bytes over 1000 cycles and by 4 KiB over 3000 (its own
# tables), where the JIT and G1 of the main host move it by megabytes. HEAP_TOLERANCE
# (16 KiB) covers that JVM's own use; one flow record left behind per cycle would add at
# least 48 KB over 1000 cycles, one per flow 480 KB over 10,000 flows, and a descriptor
# left open fails the descriptor comparison by itself.

KPX_HEAP_TOLERANCE=16384
KPX_LEAK_JVM_OPTS="-Xint -XX:+UseSerialGC"

# shellcheck disable=SC2034 # the sizes are read by run.sh
kpx_soak_sizes() {
  if [ "${KPX_SOAK:-0}" = 1 ]; then
    SOAK_TCP_CONNECTIONS=10000 SOAK_TCP_AT_ONCE=500
    SOAK_UDP_DATAGRAMS=10000
  else
    SOAK_TCP_CONNECTIONS=1000 SOAK_TCP_AT_ONCE=200
    SOAK_UDP_DATAGRAMS=1000
  fi
  SOAK_UDP_ROUNDS=10 SOAK_UDP_FLOWS=1000 SOAK_UDP_BURST=2 SOAK_CYCLES=1000
}

_soak_kit() { kpx_in dev "$KPX_PYTHON" "$KPX_ROOT/tests/e2e/netkit.py" "$@"; }
# The proxy's connection lines since the host's output had LINES lines: _soak_proxy_conns LINES
_soak_proxy_conns() { tail -n +"$(($1 + 1))" "$KPX_WORK/host.out" | grep '^host: proxy: conn '; }

# The value of KEY in a line of KEY=VALUE words: _soak_field LINE KEY
_soak_field() { printf '%s\n' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p" | head -n1; }

# The sum of the values of the "where:KEY=N" lines whose where:KEY matches the extended
# regular expression: _soak_sum LINES REGEX
_soak_sum() {
  printf '%s\n' "$1" | awk -F= -v re="$2" '$1 ~ re { n += $2 } END { print n + 0 }'
}

soak_tcp() {
  local n=$1 at_once=$2 line status since relayed wrong cells kernel peak
  kpx_start_tcp_echo || {
    result "soak: TCP load" 1 "the TCP echo server did not start"
    return
  }
  kpx_pull_counters >/dev/null
  kpx_kernel_mark tcp
  since=$(wc -l <"$KPX_WORK/host.out")
  line=$(_soak_kit tcp-load "$KPX_SERVER" "$KPX_TCP_ECHO_PORT" --connections "$n" \
    --concurrency "$at_once" --hold "$at_once" --max-size 32768 --seed "$$" --timeout 600 2>&1)
  status=$?
  kpx_wait_lines 30 "$n" _soak_proxy_conns "$since"
  relayed=$(_soak_proxy_conns "$since" | wc -l)
  wrong=$(_soak_proxy_conns "$since" | grep -vc -- "-> $KPX_SERVER:$KPX_TCP_ECHO_PORT ")
  cells=$(kpx_pull_counters | paste -sd, -)
  kernel=$(kpx_kernel_since tcp)
  kpx_host_status
  peak=$(printf '%s' "$KPX_STATUS" | sed -n 's/.*at most \([0-9]*\) at once.*/\1/p')
  local summary=${line%%$'\n'*} held
  held=$(_soak_field "$(printf '%s\n' "$line" | grep '^tcp-load ')" held)
  check "soak: TCP $n connections, $at_once at once" \
    "${summary#tcp load: }; the proxy relayed $relayed to their real destination ($wrong elsewhere), at most ${peak:-?} at once; the kernel dropped $(_soak_sum "$kernel" 'tun0\.tx_dropped') packets at the full TUN queue and TCP resent $(_soak_sum "$kernel" 'tcp\.RetransSegs') segments; counted by the library: ${cells:-nothing}" \
    test "$status" -eq 0 -a "$relayed" -eq "$n" -a "$wrong" -eq 0 -a -z "$cells" \
    -a "${held:-0}" -ge "$at_once" -a "${peak:-0}" -ge "$at_once"
}

# Waits until the relay has handled N FLUSH commands in all: _soak_flushed N
_soak_flushed() {
  [ "$(kpx_library_log | grep -c 'UdpHookHandler: \[UDP CTRL\] -> FLUSH$')" -ge "$1" ]
}

# Parses the "compare"/"cycles" line of the host into LEAK_* and answers whether nothing
# grew: _soak_leak_line LINE
_soak_leak_line() {
  LEAK_LEFT=$(printf '%s' "$1" | sed -n 's/.*left open \([0-9]*\).*/\1/p')
  LEAK_CLOSED=$(printf '%s' "$1" | sed -n 's/.*, closed \([0-9]*\);.*/\1/p')
  LEAK_HEAP=$(printf '%s' "$1" | sed -n 's/.* bytes, \([-+][0-9]*\)$/\1/p')
  [ "${LEAK_LEFT:-1}" -eq 0 ] && [ "${LEAK_CLOSED:-1}" -eq 0 ] && [ -n "$LEAK_HEAP" ] &&
    [ "${LEAK_HEAP#+}" -le "$KPX_HEAP_TOLERANCE" ]
}

soak_udp() {
  local rounds=$1 per_round=$2 flows=$3 burst=$4
  local r line figures inflight paced_sent=0 paced_seconds=0 burst_sent=0 burst_seconds=0
  local sent=0 echoed=0 lost=0 late=0 corrupted=0 unexpected=0 flushes bad=0
  # One unpaced round first, with every step that follows it: what the JVM loads and keeps
  # the first time it runs a path of the host (a flush, a pull with cells, a comparison)
  # is not the library's growth.
  _soak_kit udp-soak "$KPX_SERVER" "$KPX_ECHO_PORT" --count "$per_round" --flows "$flows" \
    --inflight "$((2 * flows))" --seed 1 >/dev/null 2>&1
  kpx_host_do flush
  flushes=1
  kpx_wait 10 _soak_flushed "$flushes"
  kpx_pull_counters >/dev/null
  kpx_host_do "mark warm-up"
  kpx_host_do "compare warm-up"
  kpx_kernel_mark udp
  kpx_host_do "mark flows"
  for ((r = 1; r <= rounds; r++)); do
    inflight=64
    [ "$r" -gt "$((rounds - burst))" ] && inflight=$((2 * flows))
    line=$(_soak_kit udp-soak "$KPX_SERVER" "$KPX_ECHO_PORT" --count "$per_round" \
      --flows "$flows" --window 2 --inflight "$inflight" --seed "$((r + 1))" 2>&1) || bad=1
    figures=$(printf '%s\n' "$line" | grep '^udp-soak ')
    sent=$((sent + $(_soak_field "$figures" sent)))
    echoed=$((echoed + $(_soak_field "$figures" echoed)))
    late=$((late + $(_soak_field "$figures" late)))
    lost=$((lost + $(_soak_field "$figures" lost)))
    corrupted=$((corrupted + $(_soak_field "$figures" corrupted)))
    unexpected=$((unexpected + $(_soak_field "$figures" unexpected)))
    if [ "$inflight" = 64 ]; then
      paced_sent=$((paced_sent + $(_soak_field "$figures" sent)))
      paced_seconds=$(awk -v a="$paced_seconds" -v b="$(_soak_field "$figures" seconds)" 'BEGIN { print a + b }')
    else
      burst_sent=$((burst_sent + $(_soak_field "$figures" sent)))
      burst_seconds=$(awk -v a="$burst_seconds" -v b="$(_soak_field "$figures" seconds)" 'BEGIN { print a + b }')
    fi
    kpx_host_do flush
    flushes=$((flushes + 1))
    kpx_wait 10 _soak_flushed "$flushes" || bad=1
  done
  local cells kernel library overflow ctrl kernel_drops explained
  cells=$(kpx_pull_counters)
  kernel=$(kpx_kernel_since udp)
  kpx_host_do "compare flows"
  # Every cell of the UDP path explains a lost datagram; the TCP rows play no part here.
  library=$(printf '%s\n' "$cells" | grep -v TCP | awk -F' = ' '{ n += $2 } END { print n + 0 }')
  overflow=$(printf '%s\n' "$cells" | sed -n 's/^ERR_UDP_CTRL_OVERFLOW\[0\] = //p')
  ctrl=$(_soak_sum "$kernel" "^dev:socket\\.$KPX_TUN_ADDR:1338\\.drops$")
  # Receive queue drops of the control socket are the library's overflow count already.
  kernel_drops=$(($(_soak_sum "$kernel" 'udp\.RcvbufErrors$') - ctrl + $(_soak_sum "$kernel" \
    '^(dev|inet):if\..*_dropped$') + $(_soak_sum "$kernel" '^(dev|inet):qdisc\..*\.drops$') + \
    $(_soak_sum "$kernel" '^dev:softnet\.dropped$')))
  explained=$((library + kernel_drops))
  local rate paced_rate
  paced_rate=$(awk -v n="$paced_sent" -v s="$paced_seconds" 'BEGIN { printf "%.0f", n / (s > 0 ? s : 1) }')
  rate=$(awk -v n="$burst_sent" -v s="$burst_seconds" 'BEGIN { printf "%.0f", n / (s > 0 ? s : 1) }')
  check "soak: UDP $sent datagrams over $flows flows at once, $((rounds * flows)) flows in all" \
    "$echoed echoed whole ($late late), $corrupted corrupted, $unexpected unexpected, $lost lost; paced rounds $paced_rate datagrams/s, unpaced $rate datagrams/s (a lost datagram holds its flow for a second); lost explained by: the library ${library} ($(printf '%s\n' "$cells" | paste -sd, - | sed 's/^$/nothing/')), the kernel $kernel_drops ($(printf '%s\n' "$kernel" | grep -E 'RcvbufErrors|_dropped|qdisc|softnet' | paste -sd, - | sed 's/^$/nothing/')); control socket drops: library ${overflow:-0}, kernel $ctrl" \
    test "$bad" -eq 0 -a "$sent" -eq "$((rounds * per_round))" -a "$corrupted" -eq 0 \
    -a "$unexpected" -eq 0 -a "$echoed" -eq "$((sent - lost))" -a "$lost" -eq "$explained" \
    -a "${overflow:-0}" -eq "$ctrl"

  line=$(kpx_report '^compare flows: ' | tail -n1)
  _soak_leak_line "$line"
  check "leaks: $((rounds * flows)) flows opened and closed" \
    "${line#compare flows: } (tolerance $KPX_HEAP_TOLERANCE bytes)" test $? -eq 0
}

# The control of the leak checks: a known growth, made by native code, must show.
soak_heap_probe() {
  local line delta
  kpx_host_do "heap-probe 1000 48"
  line=$(kpx_report '^heap-probe [0-9]+ blocks' | tail -n1)
  delta=$(printf '%s' "$line" | sed -n 's/.* bytes, \([-+][0-9]*\)$/\1/p')
  check "leaks: the heap figure sees a leak" \
    "${line%%:*}: heap ${delta:-?} bytes (at least 48000 expected, beside a tolerance of $KPX_HEAP_TOLERANCE)" \
    test "${delta#+}" -ge 48000
}

soak_cycles() {
  local n=$1 line
  kpx_host_do "cycles $n $KPX_SERVER:$KPX_ECHO_PORT" 900
  line=$(kpx_report '^cycles: [0-9]+ of ' | tail -n1)
  _soak_leak_line "$line"
  local leaked=$?
  local done_cycles
  done_cycles=$(printf '%s' "$line" | sed -n 's/^cycles: \([0-9]*\) of .*/\1/p')
  kpx_loops_running
  check "leaks: $n start/stop cycles of both loops" \
    "${line#cycles: } (tolerance $KPX_HEAP_TOLERANCE bytes); afterwards ${KPX_STATUS#status: }" \
    test "$leaked" -eq 0 -a "${done_cycles:-0}" -eq "$n" -a -n "$(printf '%s' "$KPX_STATUS" | grep 'tun loop running, udp relay running')"
}

# Runs the UDP soak and the leak checks in a host of their own, started after the main
# host has stopped (whose report and log are kept as host-main.out and kpx-main.log):
# kpx_leak_scenarios BUILD
kpx_leak_scenarios() {
  local build=$1 status fds leftover warnings
  mv "$KPX_WORK/host.out" "$KPX_WORK/host-main.out"
  mv "$KPX_WORK/kpx.log" "$KPX_WORK/kpx-main.log"
  if ! KPX_HOST_JVM_OPTS="$KPX_LEAK_JVM_OPTS" kpx_start_host "$build" --occupy-fds 1100; then
    result "leaks: host" 1 "the host of the leak checks ($KPX_LEAK_JVM_OPTS) did not start"
    return
  fi
  soak_heap_probe
  soak_udp "$SOAK_UDP_ROUNDS" "$SOAK_UDP_DATAGRAMS" "$SOAK_UDP_FLOWS" "$SOAK_UDP_BURST"
  soak_cycles "$SOAK_CYCLES"
  kpx_stop_host
  status=$?
  fds=$(kpx_report '^descriptors before start: [0-9]+, after')
  leftover=$(kpx_report '^descriptor (left open|closed):' | paste -sd';' -)
  warnings=$(kpx_jni_warnings | head -n 3 | paste -sd';' -)
  check "leaks: their host stops" \
    "exit $status; ${fds:-no descriptor report}${leftover:+; $leftover}; JNI warnings: ${warnings:-none}" \
    test "$status" -eq 0 -a -n "$fds" -a -z "$leftover" -a -z "$warnings"
}
