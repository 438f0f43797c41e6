# shellcheck shell=bash
# The uplink replaced under running flows, as when a phone moves from one network to another,
# sourced by run.sh, which calls kpx_uplink_scenarios with the host up. While one application
# socket sends a datagram every 50 ms to an echo server through tun0 and ping sends a request
# every 50 ms, the device gets a new veth pair (uplink2 192.0.2.5/30 <-> uplink3 192.0.2.6/30,
# 2001:db8:fffe::1/64 <-> ::2), table 100's default route and the per-source rule move to it
# (what the phone's system does), and uplink0 goes down and is deleted with its addresses
# (new-first); then back to uplink0, uplink2 gone first and 0.3 s with no uplink at all
# (old-first). Nothing is said to the host or the library. Expected:
#
#   the UDP exchange and the ping  each answered again within 1 s of the swap's end,
#                                  measured from the datagrams' and replies' own times, and
#                                  answered without a loss from then on
#     new-first                    the same relay flow (no new protected socket): the server
#                                  sees the new uplink address and the relay's same source
#                                  port; nothing counted
#     old-first                    each send without a route fails (ENETUNREACH, counted as
#                                  ERR_UDP_SENDTO or ERR_ICMP_SEND, detail 101) and loses its
#                                  datagram, but keeps its flow: after the gap the server sees
#                                  the relay's same source port, and no new protected socket;
#                                  marked traffic meets lib.sh's unreachable rule, so no
#                                  protected socket's datagram goes round through tun0
#   new TCP connections            curl over IPv4 and IPv6 through tun0 and the proxy, whose
#                                  outgoing sockets are protected (marked), never bound to an
#                                  address: none of the host's sockets holds the old one;
#                                  nothing counted

# The two uplinks, by index: 0 the topology's own (lib.sh), 1 the other network's.
_UPLINK_DEV=(uplink0 uplink2)
_UPLINK_PEER=(uplink1 uplink3)
_UPLINK_ADDR=(192.0.2.1 192.0.2.5)
_UPLINK_GW=(192.0.2.2 192.0.2.6)
_UPLINK_NET=(192.0.2.0/30 192.0.2.4/30)
_UPLINK_ADDR6=("$KPX_UPLINK6" 2001:db8:fffe::1)
_UPLINK_GW6=(2001:db8:ffff::2 2001:db8:fffe::2)
_UPLINK_NET6=(2001:db8:ffff::/64 2001:db8:fffe::/64)
_UPLINK_ECHO_PORT=7009
_UPLINK_COUNT=100 # datagrams and echo requests, one every 50 ms: 5 s
_UPLINK_GAP=0.3   # seconds without an uplink when the old one goes first

# The uplink of index N comes up: its veth pair and the addresses at both ends.
_uplink_link_up() { # _uplink_link_up N
  local d=(ip -n "$KPX_DEV") i=(ip -n "$KPX_INET") dev=${_UPLINK_DEV[$1]} peer=${_UPLINK_PEER[$1]}
  "${d[@]}" link add "$dev" type veth peer name "$peer" netns "$KPX_INET" &&
    "${d[@]}" addr add "${_UPLINK_ADDR[$1]}/30" dev "$dev" &&
    "${i[@]}" addr add "${_UPLINK_GW[$1]}/30" dev "$peer" || return 1
  if [ -d /proc/sys/net/ipv6 ]; then
    kpx_in dev sysctl -qw "net.ipv6.conf.$dev.disable_ipv6=0" &&
      kpx_in inet sysctl -qw "net.ipv6.conf.$peer.disable_ipv6=0" &&
      "${d[@]}" -6 addr add "${_UPLINK_ADDR6[$1]}/64" dev "$dev" nodad &&
      "${i[@]}" -6 addr add "${_UPLINK_GW6[$1]}/64" dev "$peer" nodad || return 1
  fi
  "${d[@]}" link set "$dev" up && "${i[@]}" link set "$peer" up
}

# What the system does for its new default network N: table 100's routes lead out of it,
# and the rule of its own address sends what is bound there to table 100.
_uplink_route() { # _uplink_route N
  local d=(ip -n "$KPX_DEV") dev=${_UPLINK_DEV[$1]}
  "${d[@]}" route add "${_UPLINK_NET[$1]}" dev "$dev" table 100 &&
    "${d[@]}" route replace default via "${_UPLINK_GW[$1]}" dev "$dev" table 100 &&
    "${d[@]}" rule add pref 100 from "${_UPLINK_ADDR[$1]}" lookup 100 || return 1
  [ -d /proc/sys/net/ipv6 ] || return 0
  "${d[@]}" -6 route add "${_UPLINK_NET6[$1]}" dev "$dev" table 100 &&
    "${d[@]}" -6 route replace default via "${_UPLINK_GW6[$1]}" dev "$dev" table 100 &&
    "${d[@]}" -6 rule add pref 100 from "${_UPLINK_ADDR6[$1]}" lookup 100
}

# The uplink of index N goes: its rules, then the link down and deleted (its peer, addresses
# and routes with it).
_uplink_gone() { # _uplink_gone N
  local d=(ip -n "$KPX_DEV")
  "${d[@]}" rule del pref 100 from "${_UPLINK_ADDR[$1]}" lookup 100 || return 1
  if [ -d /proc/sys/net/ipv6 ]; then
    "${d[@]}" -6 rule del pref 100 from "${_UPLINK_ADDR6[$1]}" lookup 100 || return 1
  fi
  "${d[@]}" link set "${_UPLINK_DEV[$1]}" down && "${d[@]}" link del "${_UPLINK_DEV[$1]}"
}

# Moves the device from uplink FROM to uplink TO. ORDER "new-first": the new link and its
# routes, then the old one gone (a phone that sees the next network before it leaves the
# last); "old-first": the old one gone, $_UPLINK_GAP s with no uplink at all, then the new.
kpx_uplink_swap() { # kpx_uplink_swap FROM TO new-first|old-first
  if [ "$3" = new-first ]; then
    _uplink_link_up "$2" && _uplink_route "$2" && _uplink_gone "$1"
  else
    _uplink_gone "$1" && sleep "$_UPLINK_GAP" && _uplink_link_up "$2" && _uplink_route "$2"
  fi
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

# Whether ping's OUTPUT shows at least N replies: _uplink_replies N OUTPUT
_uplink_replies() { [ "$(grep -c 'bytes from' "$2")" -ge "$1" ]; }

# Whether every cell of CELLS (comma-separated) counts sends that found no route (ENETUNREACH).
_uplink_no_route_only() { # _uplink_no_route_only CELLS
  printf '%s' "$1" | tr ',' '\n' |
    awk 'NF && !/^(ERR_UDP_SENDTO|ERR_ICMP_SEND)\[101\] = [0-9]+$/ { bad = 1 } END { exit bad }'
}

# Whether the host's own sockets (not the kernel's TIME_WAIT ones) use ADDRESS: prints them.
_uplink_host_sockets_on() { # _uplink_host_sockets_on ADDRESS
  kpx_in dev ss -Htuanp | grep "pid=$KPX_HOST_PID," | grep -F -- "$1"
}

# The exchange and the ping across kpx_uplink_swap FROM TO ORDER, one scenario each:
# uplink_swap_mid_exchange FROM TO ORDER
uplink_swap_mid_exchange() {
  local from=$1 to=$2 order=$3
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
  # Mid-exchange: both have been answered through the old uplink for a while.
  kpx_wait 10 test -s "$peers" && kpx_wait 10 _uplink_replies 5 "$ping_out"
  t0=$(_uplink_now)
  kpx_uplink_swap "$from" "$to" "$order"
  swapped=$?
  t1=$(_uplink_now)
  wait "$udp_pid"
  udp_status=$?
  wait "$ping_pid"
  local cells
  cells=$(kpx_pull_counters | paste -sd, -)
  kpx_stop_server uplink-echo

  local be bs as resume la lost pb psent prep presume pla
  read -r be bs as resume la lost <<<"$(_uplink_udp_figures "$udp_log" "$t0" "$t1")"
  read -r pb psent prep presume pla <<<"$(_uplink_ping_figures "$ping_out" "$t0" "$t1")"
  local old_at=${_UPLINK_ADDR[$from]//./\\.} new_at=${_UPLINK_ADDR[$to]//./\\.}
  local old new old_port new_port flows port_text
  old=$(grep -c "^$old_at:" "$peers")
  new=$(grep -c "^$new_at:" "$peers")
  old_port=$(sed -n "s/^$old_at:\([0-9]*\)\$/\1/p" "$peers" | head -n1)
  new_port=$(sed -n "s/^$new_at:\([0-9]*\)\$/\1/p" "$peers" | head -n1)
  flows=$(($(kpx_report '^protect fd=' | wc -l) - protects))
  if [ -n "$old_port" ] && [ "$old_port" = "$new_port" ]; then
    port_text="the relay's source port kept ($old_port)"
  else
    port_text="the relay's source port ${old_port:-?} -> ${new_port:-?} (a new flow)"
  fi
  # Both orders: answered within 1 s of the swap's end and without a loss from then on.
  local ok=0
  [ "$swapped" -eq 0 ] && [ "$udp_status" -eq 0 ] && [ "${be:-0}" -ge 1 ] &&
    [ "$resume" != none ] && awk -v r="$resume" 'BEGIN { exit !(r <= 1.0) }' &&
    [ "${la:-1}" -eq 0 ] && [ "${as:-0}" -ge 20 ] && [ "$old" -eq 1 ] && [ "$new" -eq 1 ] &&
    [ "${pb:-0}" -ge 1 ] && [ "$presume" != none ] &&
    awk -v r="$presume" 'BEGIN { exit !(r <= 1.0) }' && [ "${pla:-1}" -eq 0 ] || ok=1
  if [ "$order" = new-first ]; then
    # Nothing failed: the same flow, its socket and port, carried on; nothing counted.
    [ "$(wc -l <"$peers")" -eq 2 ] && [ "$old_port" = "$new_port" ] && [ "$flows" -eq 2 ] &&
      [ -z "$cells" ] || ok=1
  else
    # The sends without a route failed (ENETUNREACH, 101) and lost their datagrams alone:
    # the same flows, sockets and port after the gap, and no protected socket's datagram
    # went round through the tunnel.
    _uplink_no_route_only "$cells" && [ "$(wc -l <"$peers")" -eq 2 ] &&
      [ "$old_port" = "$new_port" ] && [ "$flows" -eq 2 ] || ok=1
  fi
  check "uplink swap, $order: UDP flow and ping resume" \
    "${_UPLINK_DEV[$from]} -> ${_UPLINK_DEV[$to]} in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", (b - a) * 1000 }') ms (exit $swapped); UDP $(head -n1 "$udp_out" | sed 's/^udp paced: //'): before it $be/$bs echoed, $as sent after its end, the first echoed ${resume} s after it, $la lost from then on ($lost lost in all); the server saw $(paste -sd' ' "$peers" 2>/dev/null): $port_text; ping: $prep of $psent replies, $pb before the swap, the first to a request sent after its end ${presume} s after it, $pla lost from then on; $flows new protected sockets; counted: ${cells:-nothing}" \
    test "$ok" -eq 0
}

# New connections through the proxy after a swap away from uplink FROM, which none of the
# host's sockets may still use: uplink_tcp_after_swap ORDER FROM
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
    _uplink_host_sockets_on "${_UPLINK_ADDR[$2]}"
    _uplink_host_sockets_on "${_UPLINK_ADDR6[$2]}"
  } | wc -l)
  cells=$(kpx_pull_counters | paste -sd, -)
  check "uplink swap, $1: new TCP connections" \
    "curl through tun0 and the proxy: $v4${v6:+, curl -6: $v6}; the host's sockets on the old addresses: $held; counted: ${cells:-nothing}" \
    test "$v4" = whole -a "$status6" -eq 0 -a "$held" -eq 0 -a -z "$cells"
}

# Away from the topology's uplink to the other network's, and back, each way in one order.
kpx_uplink_scenarios() {
  uplink_swap_mid_exchange 0 1 new-first
  uplink_tcp_after_swap new-first 0
  uplink_swap_mid_exchange 1 0 old-first
  uplink_tcp_after_swap old-first 1
}
