# shellcheck shell=bash
# How the relay maps UDP, end to end, sourced by run.sh, which calls kpx_mapping_scenarios
# with the servers up and no host running: in a host of its own, so that every flow socket
# that it counts is one of these scenarios'. Its UDP sockets are read from /proc (its
# descriptors against the UDP tables of its namespace, netkit.py udp-sockets); the flow
# sockets are those beyond the ones it holds before its first flow. Expected:
#
#   one app socket, three servers  the app socket sends to 198.51.100.7:7201, to another port
#                                  (:7202) and to another address (198.51.100.8:7201): all
#                                  three see one source address and port, the endpoint's
#   senders it never sent to       198.51.100.7:7203 (a known address, another port) and
#                                  198.51.100.9:7201 (another address) send to that address
#                                  and port: both are dropped and counted
#                                  (ERR_UDP_FOREIGN_ANSWER), and the app socket, echoed by a
#                                  known server after them, takes that echo alone
#   60 s of silence                a flow quiet for 61 s after its answer sends again: the
#                                  server sees the same source port and the answer comes
#                                  (the long-lived timeout is 120 s); the wait runs beside
#                                  the scenarios above and the DNS one
#   DNS flows                      a redirected query (@9.9.9.9) and one to the internet's
#                                  server each cost one flow socket, gone within 15 s of the
#                                  answer (the short timeout, 10 s)
#   one app socket, 20,000 ports   one flow socket in all, during the flood and after it
#   20,000 app sockets             at most the flow cap of flow sockets (udp/udp_config.h's
#                                  default, bounded by a share of the host's descriptor limit;
#                                  the reference host leaves configureRelay alone), the cap
#                                  reached (flows evicted)
# Each flood is bounded in count and time, and starts from an empty table (FLUSH).

_MAPPING_KIT="$KPX_ROOT/tests/e2e/netkit.py"
# The servers that the app socket sends to, "ADDR:PORT" each: a port, another port of the
# same address, another address.
_MAPPING_SERVERS=("$KPX_SERVER:7201" "$KPX_SERVER:7202" "198.51.100.8:7201")
# Senders that it never sends to: a known address at another port, another address at a
# known port.
_MAPPING_FOREIGN=("$KPX_SERVER:7203" "198.51.100.9:7201")
_MAPPING_ADDRESSES=(198.51.100.8 198.51.100.9) # beside $KPX_SERVER on the internet's lo
_MAPPING_QUIET_PORT=7204
_MAPPING_SILENCE=61
_MAPPING_SINK_PORT=7205 # counts the datagrams of the 20,000 app sockets
_MAPPING_FLOOD=20000
_MAPPING_PROCESSES=5 # x 4000 app sockets
_MAPPING_FLOOD_SECONDS=2
_mapping_app_fd=""
_mapping_base=0
_mapping_sampler=""
_mapping_peak=""
_mapping_last=""

# The UDP sockets that the host holds now: their number, or their inodes with --list.
_mapping_udp_sockets() { "$KPX_PYTHON" "$_MAPPING_KIT" udp-sockets "$KPX_HOST_PID" "$@"; }
# The host's flow sockets now: its UDP sockets beyond those it held before its first flow.
_mapping_flow_sockets() { echo $(($(_mapping_udp_sockets) - _mapping_base)); }
_mapping_no_flow_sockets() { [ "$(_mapping_flow_sockets)" -eq 0 ]; }

# The relay's flow cap in this host: udp/udp_config.h's default, bounded by the share of the
# host's descriptor limit (its soft RLIMIT_NOFILE), at least 1.
_mapping_flow_cap() {
  local config=$KPX_ROOT/udp/udp_config.h default share soft
  default=$(sed -n 's/^constexpr int DEFAULT_MAX_FLOWS = \([0-9]*\);.*/\1/p' "$config")
  share=$(sed -n 's/^constexpr int FLOW_DESCRIPTOR_SHARE = \([0-9]*\);.*/\1/p' "$config")
  soft=$(awk '/^Max open files/ {print $4}' "/proc/$KPX_HOST_PID/limits")
  awk -v d="$default" -v s="$share" -v n="$soft" \
    'BEGIN { c = n == "unlimited" ? d : int(n / s); if (c > d) c = d; if (c < 1) c = 1; print c }'
}

# The file where the echo server of NAME writes its senders, "ADDR:PORT" a line.
_mapping_peers() { echo "$KPX_WORK/mapping-$1.peers"; }

# An echo server in the internet namespace that writes its senders: _mapping_server NAME ADDR:PORT
_mapping_server() {
  rm -f "$(_mapping_peers "$1")"
  kpx_spawn "mapping-$1" inet "$KPX_PYTHON" "$_MAPPING_KIT" udp-echo-server "${2%:*}" "${2##*:}" \
    --peers "$(_mapping_peers "$1")"
}
_mapping_server_up() { kpx_in inet ss -H -lun "src $1" | grep -q .; }

# The app: one socket in the device namespace that netkit.py udp-app drives, its commands
# written to a FIFO, its answers in $KPX_WORK/mapping-app.out.
_mapping_app_start() {
  local fifo=$KPX_WORK/mapping-app.in
  rm -f "$fifo"
  mkfifo "$fifo" || return 1
  ip netns exec "$KPX_DEV" "$KPX_PYTHON" "$_MAPPING_KIT" udp-app \
    <"$fifo" >"$KPX_WORK/mapping-app.out" 2>&1 &
  _kpx_pids+=($!)
  exec {_mapping_app_fd}>"$fifo"
}
_mapping_app_stop() {
  [ -n "$_mapping_app_fd" ] || return 0
  exec {_mapping_app_fd}>&-
  _mapping_app_fd=""
}

# The app socket sends each TEXT to its ADDR PORT until echoed (at most SECONDS), then takes
# what else comes for LINGER seconds; prints udp-app's answer ("ask from port P: K/N echoed
# ...; others: ..."). _mapping_ask SECONDS LINGER ADDR PORT TEXT [ADDR PORT TEXT...]
_mapping_ask() {
  local out=$KPX_WORK/mapping-app.out lines
  lines=$(wc -l <"$out")
  printf 'ask %s\n' "$*" >&"$_mapping_app_fd"
  kpx_wait_lines $((${1%.*} + ${2%.*} + 5)) $((lines + 1)) cat "$out" || return 1
  sed -n "$((lines + 1))p" "$out"
}

# Whether udp-app's answer LINE says that all N datagrams were echoed: _mapping_echoed LINE N
_mapping_echoed() { [[ $1 == *": $2/$2 echoed "* ]]; }

# Seconds since EPOCHREALTIME was START, to a tenth: _mapping_since START
_mapping_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }

# One app socket to three servers, then the senders it never sent to, then a known server's
# echo: mapping_one_socket
mapping_one_socket() {
  local n ask seen=() mapped status cells counted control
  local args=()
  for n in "${!_MAPPING_SERVERS[@]}"; do
    args+=("${_MAPPING_SERVERS[$n]%:*}" "${_MAPPING_SERVERS[$n]##*:}" "mapping-$n")
  done
  ask=$(_mapping_ask 10 0 "${args[@]}")
  for n in "${!_MAPPING_SERVERS[@]}"; do
    seen+=("$(paste -sd' ' "$(_mapping_peers "s$n")" 2>/dev/null)")
  done
  mapped=${seen[0]}
  status=0
  _mapping_echoed "$ask" "${#_MAPPING_SERVERS[@]}" || status=1
  for n in "${!seen[@]}"; do
    [[ -n $mapped && $mapped != *" "* && ${seen[$n]} == "$mapped" ]] || status=1
  done
  local saw=""
  for n in "${!seen[@]}"; do saw+="${saw:+, }${_MAPPING_SERVERS[$n]} saw ${seen[$n]:-nothing}"; done
  check "mapping: one app socket, one source port to every server" \
    "${ask%%; others:*}; $saw" test "$status" -eq 0

  # The senders that the app socket never sent to, at the address and port that the first
  # server saw; dropped and counted, then a known server's echo behind them.
  local foreign sent=0 pulled
  kpx_pull_counters >/dev/null
  for foreign in "${_MAPPING_FOREIGN[@]}"; do
    [[ -n $mapped && $mapped != *" "* ]] && kpx_in inet "$KPX_PYTHON" "$_MAPPING_KIT" udp-send "${mapped%:*}" \
      "${mapped##*:}" "$(printf 'foreign %s' "$foreign" | od -An -tx1 | tr -d ' \n')" \
      --bind "$foreign" && sent=$((sent + 1))
  done
  pulled=$(kpx_pull_counters_until 10 "ERR_UDP_FOREIGN_ANSWER[0] = ${#_MAPPING_FOREIGN[@]}")
  counted=$(_mapping_cell 'ERR_UDP_FOREIGN_ANSWER[0]' "$pulled")
  cells=$(_mapping_cells "$pulled")
  control=$(_mapping_ask 5 1 "${_MAPPING_SERVERS[0]%:*}" "${_MAPPING_SERVERS[0]##*:}" control)
  status=0
  [ "$sent" -eq "${#_MAPPING_FOREIGN[@]}" ] && [ "${counted:-0}" -eq "$sent" ] &&
    _mapping_echoed "$control" 1 && [ "${control#*; others: }" = none ] || status=1
  check "mapping: senders the app socket never sent to are dropped and counted" \
    "$sent datagrams to ${mapped:-no port} from ${_MAPPING_FOREIGN[*]}; counted: $cells; then ${_MAPPING_SERVERS[0]}'s echo: ${control#ask from port *: }" \
    test "$status" -eq 0
}

# A redirected DNS query and one to the internet's server: each flow socket gone within 15 s
# of its answer (polled for 20 s). mapping_dns_sockets
mapping_dns_sockets() {
  # "@SERVER ANSWER": the host's DNS answers the redirected query, the internet's the other.
  local queries=("@9.9.9.9 $KPX_SERVER" "@$KPX_SERVER $KPX_OTHER_SERVER") q before after answer
  local -a inodes=() at=() gone=() answers=()
  local count_before count_with
  count_before=$(_mapping_flow_sockets)
  for q in "${!queries[@]}"; do
    before=$(_mapping_udp_sockets --list)
    answer=$(kpx_in dev dig +short +time=2 +tries=2 "${queries[$q]% *}" "$KPX_DNS_NAME" A 2>&1)
    at[q]=$EPOCHREALTIME
    after=$(_mapping_udp_sockets --list)
    answers[q]=$answer
    inodes[q]=$(comm -13 <(printf '%s\n' "$before") <(printf '%s\n' "$after") | paste -sd' ' -)
  done
  count_with=$(_mapping_flow_sockets)
  local end=$((SECONDS + 20)) open held
  while :; do
    open=0
    held=$(_mapping_udp_sockets --list)
    for q in "${!queries[@]}"; do
      [ -n "${gone[q]:-}" ] && continue
      if printf '%s\n' "$held" | grep -qxF -f <(tr ' ' '\n' <<<"${inodes[q]:-none}"); then
        open=1
      else
        gone[q]=$(_mapping_since "${at[q]}")
      fi
    done
    [ "$open" -eq 0 ] || [ $SECONDS -ge $end ] && break
    sleep 0.1
  done
  local status=0 text=""
  for q in "${!queries[@]}"; do
    [ "$(wc -w <<<"${inodes[q]}")" -eq 1 ] && [ -n "${gone[q]:-}" ] &&
      [ "${answers[q]}" = "${queries[$q]#* }" ] &&
      awk -v t="${gone[q]:-99}" 'BEGIN { exit !(t <= 15) }' || status=1
    text+="${text:+; }dig ${queries[$q]% *} -> ${answers[q]//$'\n'/ }: flow socket ${inodes[q]:-none}"
    if [ -n "${gone[q]:-}" ]; then
      text+=" gone ${gone[q]} s after the answer"
    else
      text+=" still open 20 s after the answer"
    fi
  done
  check "mapping: DNS flow sockets closed within 15 s" \
    "$text; the host's flow sockets: $count_before before, $count_with with both flows, $(_mapping_flow_sockets) after" \
    test "$status" -eq 0
}

# Empties the relay's table (FLUSH) and waits until its flow sockets are gone.
_mapping_flush() { kpx_host_do flush && kpx_wait 10 _mapping_no_flow_sockets; }

# Samples the host's UDP sockets in the background until _mapping_sampled, which sets
# _mapping_peak and _mapping_last to the peak and the last count of the flow sockets (not in
# a subshell: it waits for the sampler).
_mapping_sample() {
  rm -f "$KPX_WORK/mapping-sampled"
  "$KPX_PYTHON" "$_MAPPING_KIT" udp-sockets "$KPX_HOST_PID" --until "$KPX_WORK/mapping-sampled" \
    --max-seconds 60 >"$KPX_WORK/mapping-sample.out" 2>&1 &
  _mapping_sampler=$!
}
_mapping_sampled() {
  touch "$KPX_WORK/mapping-sampled"
  wait "$_mapping_sampler"
  read -r _mapping_peak _mapping_last <<<"$(sed -n 's/^peak \([0-9]*\), last \([0-9]*\),.*/\1 \2/p' \
    "$KPX_WORK/mapping-sample.out" | awk -v b="$_mapping_base" '{ print $1 - b, $2 - b }')"
}

# The cell's count in counters pulled as "ERR_NAME[detail] = count" lines: _mapping_cell NAME[D] LINES
_mapping_cell() { printf '%s\n' "$2" | awk -F ' = ' -v c="$1" '$1 == c { print $2; exit }'; }
# Those lines in one, "nothing" for none: _mapping_cells LINES
_mapping_cells() { printf '%s\n' "$1" | paste -sd, - | sed 's/^$/nothing/'; }

# 20,000 datagrams from one app socket to as many ports, then its echo from a known server:
# one flow socket. mapping_flood_one_socket
mapping_flood_one_socket() {
  local flood status peak last cells evicted flushed=0
  _mapping_flush || flushed=1
  kpx_pull_counters >/dev/null
  _mapping_sample
  flood=$(kpx_in dev "$KPX_PYTHON" "$_MAPPING_KIT" udp-flood "$KPX_SERVER" "$_MAPPING_FLOOD" \
    --first-port 20000 --seconds "$_MAPPING_FLOOD_SECONDS" --then "${_MAPPING_SERVERS[0]}" 2>&1)
  status=$?
  _mapping_sampled
  peak=$_mapping_peak last=$_mapping_last
  cells=$(kpx_pull_counters)
  evicted=$(_mapping_cell 'ERR_UDP_FLOW_EVICTED[0]' "$cells")
  check "mapping: one app socket to $_MAPPING_FLOOD ports, one flow socket" \
    "${flood#udp flood: }; flow sockets used: ${peak:-?} at the peak, ${last:-?} after (from 0$([ "$flushed" -eq 0 ] || echo ', NOT flushed')); ${evicted:-0} flows evicted; counted: $(_mapping_cells "$cells")" \
    test "$status" -eq 0 -a "$flushed" -eq 0 -a "${peak:-0}" -eq 1 -a "${last:-0}" -eq 1
}

# 20,000 app sockets, one datagram each (5 processes of 4000): at most the cap of flow
# sockets, the cap reached. mapping_flood_many_sockets
mapping_flood_many_sockets() {
  # Not "failed": that counts the failed scenarios of run.sh.
  local cap per=$((_MAPPING_FLOOD / _MAPPING_PROCESSES)) n pids=() senders_failed=0 peak last cells
  local evicted flushed=0 echo_line received
  cap=$(_mapping_flow_cap)
  _mapping_flush || flushed=1
  rm -f "$KPX_WORK/mapping-sink.done"
  kpx_spawn mapping-sink inet "$KPX_PYTHON" "$_MAPPING_KIT" udp-listen "$KPX_SERVER" \
    "$_MAPPING_SINK_PORT" --until "$KPX_WORK/mapping-sink.done" --max-seconds 60
  kpx_wait 15 grep -q '^bound' "$KPX_WORK/mapping-sink.log"
  kpx_pull_counters >/dev/null
  _mapping_sample
  for ((n = 0; n < _MAPPING_PROCESSES; n++)); do
    kpx_in dev "$KPX_PYTHON" "$_MAPPING_KIT" udp-many "$KPX_SERVER" "$_MAPPING_SINK_PORT" \
      --sockets "$per" --seconds "$_MAPPING_FLOOD_SECONDS" >"$KPX_WORK/mapping-many-$n.out" 2>&1 &
    pids+=($!)
  done
  for n in "${!pids[@]}"; do wait "${pids[$n]}" || senders_failed=$((senders_failed + 1)); done
  # An echo from a socket of its own behind them: the flood has gone through the relay.
  echo_line=$(kpx_in dev "$KPX_PYTHON" "$_MAPPING_KIT" udp-echo "$KPX_SERVER" "$KPX_ECHO_PORT" \
    --count 1 --flows 1 --max-size 64 --timeout 10 2>&1)
  local echoed=$?
  _mapping_sampled
  peak=$_mapping_peak last=$_mapping_last
  touch "$KPX_WORK/mapping-sink.done"
  kpx_wait 10 grep -q '^received' "$KPX_WORK/mapping-sink.log"
  received=$(sed -n 's/^received //p' "$KPX_WORK/mapping-sink.log")
  kpx_stop_server mapping-sink
  cells=$(kpx_pull_counters)
  evicted=$(_mapping_cell 'ERR_UDP_FLOW_EVICTED[0]' "$cells")
  local sent
  sent=$(cat "$KPX_WORK"/mapping-many-*.out | sed -n 's/^udp many: \([0-9]*\) datagrams.*/\1/p' |
    awk '{ n += $1 } END { print n + 0 }')
  check "mapping: $_MAPPING_FLOOD app sockets, at most the flow cap of flow sockets" \
    "$sent datagrams from as many sockets in $_MAPPING_PROCESSES processes ($senders_failed of them failed), ${received:-?} reached the server; flow sockets used: ${peak:-?} at the peak, ${last:-?} after, the cap $cap (from 0$([ "$flushed" -eq 0 ] || echo ', NOT flushed')); ${evicted:-0} flows evicted; an echo behind them: ${echo_line#udp echo: }; counted: $(_mapping_cells "$cells")" \
    test "$senders_failed" -eq 0 -a "$flushed" -eq 0 -a "$echoed" -eq 0 -a "${peak:-0}" -ge 1 \
    -a "${peak:-0}" -le "$cap" -a "${evicted:-0}" -gt 0
}

# kpx_mapping_scenarios BUILD
kpx_mapping_scenarios() {
  local build=$1 n address status quiet_pid quiet_status quiet_line quiet_seen
  mv "$KPX_WORK/host.out" "$KPX_WORK/host-flood.out"
  mv "$KPX_WORK/kpx.log" "$KPX_WORK/kpx-flood.log"
  for address in "${_MAPPING_ADDRESSES[@]}"; do
    ip -n "$KPX_INET" addr add "$address/32" dev lo
  done
  for n in "${!_MAPPING_SERVERS[@]}"; do
    _mapping_server "s$n" "${_MAPPING_SERVERS[$n]}"
  done
  _mapping_server quiet "$KPX_SERVER:$_MAPPING_QUIET_PORT"
  for n in "${!_MAPPING_SERVERS[@]}"; do
    kpx_wait 15 _mapping_server_up "${_MAPPING_SERVERS[$n]}"
  done
  kpx_wait 15 _mapping_server_up "$KPX_SERVER:$_MAPPING_QUIET_PORT"
  if ! kpx_start_host "$build"; then
    result "mapping: host" 1 "the host of the mapping scenarios did not start"
    return
  fi
  # The host's own UDP sockets: the relay's control socket, and the host's socket that
  # sends it commands, which holds a port (and shows in the UDP table) from its first send.
  kpx_host_do flush
  _mapping_base=$(_mapping_udp_sockets)
  kpx_pull_counters >/dev/null

  # The quiet flow first: its silence runs beside the scenarios up to the floods, which
  # would evict it as the least recently active flow.
  kpx_in dev "$KPX_PYTHON" "$_MAPPING_KIT" udp-quiet "$KPX_SERVER" "$_MAPPING_QUIET_PORT" \
    --silence "$_MAPPING_SILENCE" >"$KPX_WORK/mapping-quiet.out" 2>&1 &
  quiet_pid=$!
  _mapping_app_start
  mapping_one_socket
  _mapping_app_stop
  mapping_dns_sockets
  wait "$quiet_pid"
  quiet_status=$?
  quiet_line=$(cat "$KPX_WORK/mapping-quiet.out")
  quiet_seen=$(paste -sd' ' "$(_mapping_peers quiet)" 2>/dev/null)
  check "mapping: a flow quiet for ${_MAPPING_SILENCE} s keeps its source port" \
    "${quiet_line#udp quiet: }; the server saw ${quiet_seen:-nothing}" \
    test "$quiet_status" -eq 0 -a -n "$quiet_seen" -a "$(wc -w <<<"$quiet_seen")" -eq 1

  mapping_flood_one_socket
  mapping_flood_many_sockets

  kpx_stop_host
  status=$?
  local fds leftover warnings
  fds=$(kpx_report '^descriptors before start: [0-9]+, after')
  leftover=$(kpx_report '^descriptor (left open|closed):' | paste -sd';' -)
  warnings=$(kpx_jni_warnings | head -n 3 | paste -sd';' -)
  check "mapping: its host stops" \
    "exit $status; ${fds:-no descriptor report}${leftover:+; $leftover}; JNI warnings: ${warnings:-none}" \
    test "$status" -eq 0 -a -n "$fds" -a -z "$leftover" -a -z "$warnings"
  for n in "${!_MAPPING_SERVERS[@]}"; do kpx_stop_server "mapping-s$n"; done
  kpx_stop_server mapping-quiet
  for address in "${_MAPPING_ADDRESSES[@]}"; do
    ip -n "$KPX_INET" addr del "$address/32" dev lo
  done
}
