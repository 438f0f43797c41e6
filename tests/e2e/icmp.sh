# shellcheck shell=bash
# ICMP errors from the way back to the applications, sourced by run.sh, which calls
# kpx_icmp_scenarios with the host up and the path of routers made (kpx_chain_up, lib.sh:
# the internet namespace, r1, r2, the server namespace, link 2 at MTU 1400, r2 without a
# route for 198.51.100.240/28 and 2001:db8:6:ee::/64). The relay's sockets take the errors
# that their datagrams meet and the relay writes each into tun0 as the application's own
# kernel would have got it. From the device namespace, through tun0, one scenario each, both
# families:
#
#   traceroute -U, -I         one probe at a time: the hops are the internet namespace, r1,
#                             r2 (time exceeded) and the destination (port unreachable,
#                             echo reply), in that order, none missing
#   tracepath                 learns "pmtu 1400" on the way and reaches the destination
#   path MTU of a socket      a datagram of 1500 bytes with DF (IP_PMTUDISC_DO) meets
#                             packet too big from r1 with MTU 1400, after which the
#                             socket's IP_MTU or IPV6_MTU is 1400
#   closed port               a connected socket's recv after its datagram fails
#                             ECONNREFUSED, well within its timeout of 1 s
#   no route                  ping gets "Destination Host Unreachable" (IPv6: "Destination
#                             unreachable: No route") from r2 for each request
#   error flood               2000 datagrams in 2 s to a closed port, one error each from
#                             the destination: the application gets no more than the
#                             relay's bound per source (icmp/icmp_error.h: a burst, then one
#                             every interval) and at least the burst; the host counts each
#                             error it wrote (ERR_ICMP_ERROR_RELAYED) and each it held back
#                             (ERR_ICMP_ERROR_LIMITED): the first as many as the application
#                             got, both together as many as the destination sent
#   counters                  nothing but those two counted meanwhile
#
# Each scenario that needs a path not yet learnt has a destination address of its own
# (KPX_PATH_DEST and the next ones): the kernels keep a path MTU by destination.

_icmp_kit() { kpx_in dev "$KPX_PYTHON" "$KPX_ROOT/tests/e2e/netkit.py" "$@"; }

# Destination N (0 ..) of the server namespace in FAMILY (4 or 6): _icmp_dest FAMILY N
_icmp_dest() {
  local first=$KPX_PATH_DEST
  [ "$1" = 6 ] && first=$KPX_PATH_DEST6
  echo "${first%200}$((200 + $2))"
}
# Hop N (0 .. 2) of the path in FAMILY: _icmp_hop FAMILY N
_icmp_hop() { if [ "$1" = 6 ]; then echo "${KPX_PATH_HOPS6[$2]}"; else echo "${KPX_PATH_HOPS[$2]}"; fi; }

# A constant of the relay's bounds, from the header that states them: _icmp_bound NAME
_icmp_bound() {
  sed -n "s/^constexpr [a-z0-9_ ]* $1 = \([0-9]*\);.*/\1/p" "$KPX_ROOT/icmp/icmp_error.h"
}

# Pulls the counters, keeps them for icmp_counters and prints them.
_icmp_pull() { kpx_pull_counters | tee -a "$KPX_WORK/icmp-counters"; }
# The sum of the cells of counter NAME (every detail) in the cells read from standard input.
_icmp_sum() { awk -F ' = ' -v n="$1" 'index($1, n "[") == 1 {s += $2} END {print s + 0}'; }

icmp_traceroute() { # icmp_traceroute FAMILY -U|-I
  local fam=$1 method=$2 dest expected hops
  dest=$(_icmp_dest "$fam" 0)
  expected="$(_icmp_hop "$fam" 0) $(_icmp_hop "$fam" 1) $(_icmp_hop "$fam" 2) $dest"
  hops=$(kpx_traceroute_hops "-$fam" "$method" "$dest")
  check "icmp errors: traceroute -$fam $method" \
    "traceroute -$fam $method -q 1 $dest: hops ${hops:-none}; expected $expected" \
    test "$hops" = "$expected"
}

icmp_tracepath() { # icmp_tracepath FAMILY
  local fam=$1 dest out resume r1 from_r1
  dest=$(_icmp_dest "$fam" 1)
  r1=$(_icmp_hop "$fam" 1)
  out=$(kpx_in dev timeout 60 tracepath "-$fam" -n -m 8 "$dest" 2>&1)
  resume=$(printf '%s\n' "$out" | sed -n 's/^ *Resume: //p')
  # The MTU is learnt from r1's packet too big, on the probe that it could not forward.
  from_r1=$(printf '%s\n' "$out" | grep -cE "^ *[0-9]+: +${r1//./\\.} .* pmtu $KPX_PATH_MTU$")
  check "icmp errors: tracepath -$fam" \
    "tracepath -$fam -n $dest: ${resume:-no resume line}; pmtu $KPX_PATH_MTU from r1 ($r1) on $from_r1 line(s), $(printf '%s\n' "$out" | grep -c ' reached$') reached" \
    test "${resume%% back*}" = "pmtu $KPX_PATH_MTU hops 4" -a "$from_r1" -ge 1 \
    -a "$(printf '%s\n' "$out" | grep -c ' reached$')" -ge 1
}

icmp_socket_pmtu() { # icmp_socket_pmtu FAMILY
  local fam=$1 dest size=1472 line status figures
  [ "$fam" = 6 ] && size=1452
  dest=$(_icmp_dest "$fam" 2)
  line=$(_icmp_kit udp-pmtu "$dest" 9 --size "$size" 2>&1)
  status=$?
  figures=$(printf '%s\n' "$line" | sed -n 's/^mtu=/mtu=/p')
  check "icmp errors: path MTU of a UDP socket, IPv$fam" \
    "$(printf '%s\n' "$line" | head -n1 | sed 's/^udp pmtu: //') (to $dest:9; expected MTU $KPX_PATH_MTU from r1, $(_icmp_hop "$fam" 1))" \
    test "$status" -eq 0 -a "$figures" = "mtu=$KPX_PATH_MTU from=$(_icmp_hop "$fam" 1) socket_mtu=$KPX_PATH_MTU"
}

icmp_closed_port() { # icmp_closed_port FAMILY
  local fam=$1 line status
  line=$(_icmp_kit udp-refused "$(_icmp_dest "$fam" 0)" 9 --timeout 1 2>&1)
  status=$?
  check "icmp errors: UDP to a closed port, IPv$fam" "${line#udp refused: }" test "$status" -eq 0
}

icmp_no_route() { # icmp_no_route FAMILY
  local fam=$1 dest=$KPX_PATH_NOWHERE router out errors
  [ "$fam" = 6 ] && dest=$KPX_PATH_NOWHERE6
  router=$(_icmp_hop "$fam" 2)
  out=$(kpx_in dev ping "-$fam" -n -c 2 -i 0.2 -W 2 "$dest" 2>&1)
  errors=$(printf '%s\n' "$out" | grep -cE "^From ${router//./\\.} icmp_seq=[0-9]+ Destination (Host Unreachable|unreachable: No route)$")
  check "icmp errors: ping without a route, IPv$fam" \
    "ping -c 2 $dest: $errors of 2 requests answered \"$(printf '%s\n' "$out" | grep -m1 '^From ' | sed 's/ icmp_seq=[0-9]*//')\" (expected from r2, $router); $(printf '%s\n' "$out" | grep 'packets transmitted')" \
    test "$errors" -eq 2
}

# Whether the host has counted, in the pulls of FILE, at least N errors written or held
# back: _icmp_counted FILE N
_icmp_counted() {
  kpx_pull_counters >>"$1"
  [ $(($(_icmp_sum ERR_ICMP_ERROR_RELAYED <"$1") + $(_icmp_sum ERR_ICMP_ERROR_LIMITED <"$1"))) -ge "$2" ]
}
# The kernel's counts of WHERE (kpx_in's name) since _icmp_mark WHERE, or the one named KEY:
# _icmp_since WHERE [KEY]
_icmp_mark() {
  kpx_in "$1" "$KPX_PYTHON" "$KPX_ROOT/tests/e2e/netkit.py" kernel-counters --save "$KPX_WORK/icmp-kernel-$1.json"
}
_icmp_since() {
  kpx_in "$1" "$KPX_PYTHON" "$KPX_ROOT/tests/e2e/netkit.py" kernel-counters \
    --since "$KPX_WORK/icmp-kernel-$1.json" | if [ -n "${2:-}" ]; then sed -n "s/^$2=//p"; else cat; fi
}
# Whether the destination's kernel has counted COUNT datagrams to a closed port since its
# mark: _icmp_arrived FAMILY COUNT
_icmp_arrived() {
  local key=udp.NoPorts
  [ "$1" = 6 ] && key=udp6.NoPorts
  [ "$(_icmp_since srv "$key")" = "$2" ]
}

icmp_error_flood() { # icmp_error_flood FAMILY
  local fam=$1 count=2000 seconds=2 dest out=$KPX_WORK/icmp-flood.out pulled=$KPX_WORK/icmp-flood.pulled
  local until=$KPX_WORK/icmp-flood.done pid status burst interval sent_errors relayed limited
  local figures errors first last allowed icmp=icmp arrived
  [ "$fam" = 6 ] && icmp=icmp6
  dest=$(_icmp_dest "$fam" 3)
  burst=$(_icmp_bound ICMP_ERROR_BURST)
  interval=$(_icmp_bound ICMP_ERROR_INTERVAL_MS)
  rm -f "$until" "$out"
  _icmp_pull >/dev/null
  : >"$pulled"
  _icmp_mark srv
  _icmp_mark dev
  _icmp_kit udp-error-flood "$dest" 9 "$count" --seconds "$seconds" --until "$until" \
    --max-seconds 30 >"$out" 2>&1 &
  pid=$!
  # Every datagram at the destination, every error that it sent counted by the host (each
  # at most 10 s): then the application has had all that the relay wrote.
  kpx_wait 20 grep -q '^sent ' "$out"
  kpx_wait 10 _icmp_arrived "$fam" "$count"
  sent_errors=$(_icmp_since srv "$icmp.OutDestUnreachs")
  kpx_wait 10 _icmp_counted "$pulled" "${sent_errors:-1}"
  touch "$until"
  wait "$pid"
  status=$?
  cat "$pulled" >>"$KPX_WORK/icmp-counters"
  relayed=$(_icmp_sum ERR_ICMP_ERROR_RELAYED <"$pulled")
  limited=$(_icmp_sum ERR_ICMP_ERROR_LIMITED <"$pulled")
  figures=$(sed -n 's/^sent=//p' "$out")
  read -r _ errors first last <<<"$(printf '%s\n' "$figures" | sed 's/[a-z]*=/ /g')"
  # The device's kernel counts the errors that reached the relay's sockets and those that the
  # application took from tun0.
  arrived=$(($(_icmp_since dev "$icmp.InDestUnreachs") - ${errors:-0}))
  # A burst, then one every interval, over the time between the first error and the last
  # (one more for the clocks of the relay and of the application, a few ms apart).
  allowed=$(awk -v b="$burst" -v i="$interval" -v f="${first:-0}" -v l="${last:-0}" \
    'BEGIN { print b + int((l - f) * 1000 / i + 0.5) + 1 }')
  check "icmp errors: a flood to a closed port, IPv$fam" \
    "$(grep '^udp error flood: ' "$out" | sed 's/^udp error flood: //'); the destination sent ${sent_errors:-?} port unreachable, $arrived reached the relay's sockets; the host wrote $relayed (ERR_ICMP_ERROR_RELAYED) and held back $limited (ERR_ICMP_ERROR_LIMITED); at most $allowed allowed (a burst of $burst, one every $interval ms)" \
    test "$status" -eq 0 -a "${sent_errors:-0}" -eq "$count" -a "$arrived" -eq "${sent_errors:-0}" \
    -a "${errors:-0}" -eq "$relayed" -a $((relayed + limited)) -eq "$arrived" -a "${errors:-0}" -ge "${burst:-1}" \
    -a "${errors:-0}" -le "$allowed"
}

# Nothing but the errors written and held back counted across the scenarios.
icmp_counters() {
  local cells others
  _icmp_pull >/dev/null
  cells=$(awk -F ' = ' 'NF == 2 {n[$1] += $2} END {for (k in n) print k " = " n[k]}' \
    "$KPX_WORK/icmp-counters" | sort)
  others=$(printf '%s\n' "$cells" | grep -vE '^ERR_ICMP_ERROR_(RELAYED|LIMITED)\[' | grep .)
  check "icmp errors: counters" "$(printf '%s\n' "${cells:-nothing counted}" | paste -sd, - | sed 's/,/, /g')" \
    test -z "$others" -a "$(printf '%s\n' "$cells" | _icmp_sum ERR_ICMP_ERROR_RELAYED)" -gt 0
}

kpx_icmp_scenarios() {
  local fam
  : >"$KPX_WORK/icmp-counters"
  kpx_pull_counters >/dev/null
  for fam in 4 6; do
    [ "$fam" = 4 ] || [ -d /proc/sys/net/ipv6 ] || continue
    icmp_no_route "$fam"
    icmp_traceroute "$fam" -U
    icmp_traceroute "$fam" -I
    icmp_tracepath "$fam"
    icmp_socket_pmtu "$fam"
    icmp_closed_port "$fam"
    icmp_error_flood "$fam"
  done
  icmp_counters
}
