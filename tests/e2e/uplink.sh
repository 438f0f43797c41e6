# shellcheck shell=bash
# The uplink replaced under running flows, as when a phone moves from one network to another,
# sourced by run.sh, which calls kpx_uplink_scenarios with the host up. While one application
# socket sends a datagram every 50 ms to an echo server through tun0 and ping sends a request
# every 50 ms, the device gets a new veth pair (uplink2 192.0.2.5/30 <-> uplink3 192.0.2.6/30,
# 2001:db8:fffe::1/64 <-> ::2), table 100's default route and the per-source rule move to it
# (what the phone's system does), and uplink0 goes down and is deleted with its addresses.
# Nothing is said to the host or the library. Expected:
#
#   the UDP exchange and the ping  each answered again within 1 s of the old uplink's end,
#                                  measured from the datagrams' and replies' own times, and
#                                  answered without a loss from then on; the same relay flow
#                                  (no new protected socket): the server sees the new
#                                  uplink address and the relay's same source port
#   new TCP connections            curl over IPv4 and IPv6 through tun0 and the proxy, whose
#                                  outgoing sockets are protected (marked), never bound to an
#                                  address: none of the host's sockets holds the old one
#   the counters                   nothing counted

KPX_NEW_UPLINK=192.0.2.5
KPX_NEW_GATEWAY=192.0.2.6
KPX_NEW_UPLINK6=2001:db8:fffe::1
KPX_NEW_GATEWAY6=2001:db8:fffe::2
_UPLINK_ECHO_PORT=7009
_UPLINK_COUNT=100 # datagrams and echo requests, one every 50 ms: 5 s

# Moves the device from uplink0 to a new uplink2, new first, old last: the new link and its
# addresses, the default route of table 100 and the rule of the uplink's own address on it,
# then the old link down and deleted (its peer, its addresses and routes with it).
kpx_uplink_swap() {
  local d=(ip -n "$KPX_DEV") i=(ip -n "$KPX_INET")
  (
    set -e
    "${d[@]}" link add uplink2 type veth peer name uplink3 netns "$KPX_INET"
    "${d[@]}" addr add "$KPX_NEW_UPLINK/30" dev uplink2
    "${i[@]}" addr add "$KPX_NEW_GATEWAY/30" dev uplink3
    if [ -d /proc/sys/net/ipv6 ]; then
      kpx_in dev sysctl -qw net.ipv6.conf.uplink2.disable_ipv6=0
      kpx_in inet sysctl -qw net.ipv6.conf.uplink3.disable_ipv6=0
      "${d[@]}" -6 addr add "$KPX_NEW_UPLINK6/64" dev uplink2 nodad
      "${i[@]}" -6 addr add "$KPX_NEW_GATEWAY6/64" dev uplink3 nodad
    fi
    "${d[@]}" link set uplink2 up
    "${i[@]}" link set uplink3 up
    "${d[@]}" route add 192.0.2.4/30 dev uplink2 table 100
    "${d[@]}" route replace default via "$KPX_NEW_GATEWAY" dev uplink2 table 100
    "${d[@]}" rule add pref 100 from "$KPX_NEW_UPLINK" lookup 100
    "${d[@]}" rule del pref 100 from 192.0.2.1 lookup 100
    if [ -d /proc/sys/net/ipv6 ]; then
      "${d[@]}" -6 route add 2001:db8:fffe::/64 dev uplink2 table 100
      "${d[@]}" -6 route replace default via "$KPX_NEW_GATEWAY6" dev uplink2 table 100
      "${d[@]}" -6 rule add pref 100 from "$KPX_NEW_UPLINK6" lookup 100
      "${d[@]}" -6 rule del pref 100 from "$KPX_UPLINK6" lookup 100
    fi
    "${d[@]}" link set uplink0 down
    "${d[@]}" link del uplink0
  )
}

_uplink_now() { date +%s.%N; }

# The UDP exchange's log ("SEQ SENT ECHOED" a line) read against the swap's start T0 and the
# old uplink's end T1: "BEFORE_ECHOED BEFORE_SENT AFTER_SENT RESUME_S LOST_AFTER LOST_ALL",
# RESUME_S the time from T1 to the first echo of a datagram sent after it ("none" without
# one), LOST_AFTER the datagrams without an echo sent after that one.
_uplink_udp_figures() { # _uplink_udp_figures LOG T0 T1
  awk -v t0="$2" -v t1="$3" '
    $2 < t0 { bs++; if ($3 != "-") be++ }
    $2 >= t1 { as++; if ($3 != "-" && first == "") { first = $3; from = $1 } }
    $3 == "-" { lost++; if (first != "" && $1 > from) la++ }
    END { printf "%d %d %d %s %d %d\n", be, bs, as,
            first == "" ? "none" : sprintf("%.3f", first - t1), la, lost }' "$1"
}

# The same from ping -D's output: "BEFORE_REPLIES SENT REPLIES RESUME_S LOST_AFTER", a
# request's time being its reply's less the round trip.
_uplink_ping_figures() { # _uplink_ping_figures OUTPUT T0 T1
  sed -nE 's/^\[([0-9.]+)\] .* icmp_seq=([0-9]+) .* time=([0-9.]+) ms$/\1 \2 \3/p' "$1" |
    awk -v t0="$2" -v t1="$3" -v sent="$(sed -n 's/^\([0-9]*\) packets transmitted.*/\1/p' "$1")" '
      { at = $1 - $3 / 1000; n++; if (at < t0) b++
        if (at >= t1 && first == "") { first = $1; from = $2 }
        if (first != "" && $2 >= from) after++ }
      END { printf "%d %d %d %s %d\n", b, sent + 0, n,
              first == "" ? "none" : sprintf("%.3f", first - t1),
              first == "" ? 0 : sent - from + 1 - after }'
}

# Whether the host's own sockets (not the kernel's TIME_WAIT ones) use ADDRESS: prints them.
_uplink_host_sockets_on() { # _uplink_host_sockets_on ADDRESS
  kpx_in dev ss -Htuanp | grep "pid=$KPX_HOST_PID," | grep -F -- "$1"
}

uplink_swap_mid_exchange() {
  local peers=$KPX_WORK/uplink-peers udp_log=$KPX_WORK/uplink-udp.log
  local ping_out=$KPX_WORK/uplink-ping.out udp_out=$KPX_WORK/uplink-udp.out
  local protects udp_pid ping_pid t0 t1 swapped udp_status
  rm -f "$peers" "$udp_log"
  kpx_spawn uplink-echo inet "$KPX_PYTHON" "$KPX_ROOT/tests/e2e/netkit.py" udp-echo-server \
    "$KPX_SERVER" "$_UPLINK_ECHO_PORT" --peers "$peers"
  kpx_wait 15 kpx_listening inet udp "$_UPLINK_ECHO_PORT"
  kpx_pull_counters >/dev/null
  protects=$(kpx_report '^protect fd=' | wc -l)

  kpx_in dev "$KPX_PYTHON" "$KPX_ROOT/tests/e2e/netkit.py" udp-paced "$KPX_SERVER" \
    "$_UPLINK_ECHO_PORT" --count "$_UPLINK_COUNT" --interval 0.05 --timeout 20 \
    --log "$udp_log" >"$udp_out" 2>&1 &
  udp_pid=$!
  kpx_in dev timeout 20 ping -n -D -i 0.05 -W 1 -c "$_UPLINK_COUNT" "$KPX_SERVER" \
    >"$ping_out" 2>&1 &
  ping_pid=$!
  # Mid-exchange: both have been answered through the old uplink.
  kpx_wait 10 test -s "$peers" && kpx_wait 10 grep -q 'bytes from' "$ping_out"
  t0=$(_uplink_now)
  kpx_uplink_swap
  swapped=$?
  t1=$(_uplink_now)
  wait "$udp_pid"
  udp_status=$?
  wait "$ping_pid"

  local be bs as resume la lost pb psent prep presume pla
  read -r be bs as resume la lost <<<"$(_uplink_udp_figures "$udp_log" "$t0" "$t1")"
  read -r pb psent prep presume pla <<<"$(_uplink_ping_figures "$ping_out" "$t0" "$t1")"
  local old new old_port new_port flows port_text
  old=$(grep -c '^192\.0\.2\.1:' "$peers")
  new=$(grep -c "^${KPX_NEW_UPLINK//./\\.}:" "$peers")
  old_port=$(sed -n 's/^192\.0\.2\.1:\([0-9]*\)$/\1/p' "$peers" | head -n1)
  new_port=$(sed -n "s/^${KPX_NEW_UPLINK//./\\.}:\([0-9]*\)\$/\1/p" "$peers" | head -n1)
  flows=$(($(kpx_report '^protect fd=' | wc -l) - protects))
  if [ -n "$old_port" ] && [ "$old_port" = "$new_port" ]; then
    port_text="the relay's source port kept ($old_port)"
  else
    port_text="the relay's source port ${old_port:-?} -> ${new_port:-?}"
  fi
  local ok=0
  [ "$swapped" -eq 0 ] && [ "$udp_status" -eq 0 ] && [ "${be:-0}" -ge 1 ] &&
    [ "$resume" != none ] && awk -v r="$resume" 'BEGIN { exit !(r <= 1.0) }' &&
    [ "${la:-1}" -eq 0 ] && [ "${as:-0}" -ge 20 ] &&
    [ "$old" -eq 1 ] && [ "$new" -eq 1 ] && [ "$(wc -l <"$peers")" -eq 2 ] &&
    [ "$old_port" = "$new_port" ] && [ "$flows" -eq 2 ] || ok=1
  check "uplink swap: UDP flow resumes" \
    "swap $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", (b - a) * 1000 }') ms (exit $swapped); $(head -n1 "$udp_out" | sed 's/^udp paced: //'); before it $be/$bs echoed, $as sent after the old uplink's end, the first echoed ${resume} s after it, $la lost from then on ($lost lost in all); the server saw $(paste -sd' ' "$peers" 2>/dev/null): $port_text; $flows new protected sockets (UDP and ping)" \
    test "$ok" -eq 0
  ok=0
  [ "${pb:-0}" -ge 1 ] && [ "$presume" != none ] &&
    awk -v r="$presume" 'BEGIN { exit !(r <= 1.0) }' && [ "${pla:-1}" -eq 0 ] || ok=1
  check "uplink swap: ping resumes" \
    "ping -i 0.05: $prep of $psent replies, $pb before the swap, the first to a request sent after the old uplink's end ${presume} s after it, $pla lost from then on" \
    test "$ok" -eq 0
}

uplink_tcp_after_swap() {
  local out=$KPX_WORK/out v4 v6="" status6=0 held cells
  mkdir -p "$out"
  kpx_in dev curl -sS --max-time 10 -o "$out/uplink.txt" "http://$KPX_SERVER/small/4.txt" \
    2>"$out/uplink.err"
  v4=$(cmp -s "$out/uplink.txt" "$KPX_WORK/www/small/4.txt" && echo whole ||
    echo "FAILED ($(head -c 100 "$out/uplink.err"))")
  if [ -d /proc/sys/net/ipv6 ]; then
    kpx_in dev curl -6 -sS --max-time 10 -o "$out/uplink6.txt" \
      "http://[$KPX_SERVER6]/small/4.txt" 2>"$out/uplink6.err"
    cmp -s "$out/uplink6.txt" "$KPX_WORK/www/small/4.txt"
    status6=$?
    v6=$([ "$status6" -eq 0 ] && echo whole || echo "FAILED ($(head -c 100 "$out/uplink6.err"))")
  fi
  held=$({
    _uplink_host_sockets_on 192.0.2.1
    _uplink_host_sockets_on "$KPX_UPLINK6"
  } | wc -l)
  cells=$(kpx_pull_counters | paste -sd, -)
  check "uplink swap: new TCP connections" \
    "curl through tun0 and the proxy: $v4${v6:+, curl -6: $v6}; the host's sockets on the old addresses: $held; counted since the swap began: ${cells:-nothing}" \
    test "$v4" = whole -a "$status6" -eq 0 -a "$held" -eq 0 -a -z "$cells"
}

kpx_uplink_scenarios() {
  uplink_swap_mid_exchange
  uplink_tcp_after_swap
  kpx_stop_server uplink-echo
}
