# shellcheck shell=bash
# Shared by tests/e2e/run.sh and scripts/demo.sh (source it; bash only): the namespaces and
# the TUN device, the servers, and the reference Java host on top of them.
#
# Topology, all of it inside network namespaces made here, none of it routed out of
# the machine:
#
#   device namespace ($KPX_DEV)                      internet namespace ($KPX_INET)
#   tun0 172.21.39.91/32, MTU 1500                   lo 198.51.100.7/32, 9.9.9.9/32
#     routes into tun0, src 172.21.39.91:            HTTP :80, TLS :443, UDP echo :7007,
#     203.0.113.37, 198.51.100.0/24, 9.9.9.9         DNS :53 on 9.9.9.9 and 198.51.100.7
#   uplink0 192.0.2.1/30  <------ veth ------>      uplink1 192.0.2.2/30
#     ip rule from 192.0.2.1 lookup 100
#     ip rule fwmark $KPX_MARK lookup 100
#     ip rule fwmark $KPX_MARK unreachable (behind it)
#     table 100: default via 192.0.2.2
#   lo 127.0.0.1: dnsmasq :5353 (the host's DNS service)
#   the JVM host: proxy 172.21.39.91:1337, both loops on tun0
#
# IPv6 beside it: tun0 fd6b:7078::1/128 (no link-local address, no DAD: the kernel sends
# nothing of its own into the tunnel), routes into tun0 for 2001:db8:6b70::25,
# 2001:db8:5::/64 and 2620:fe::fe; uplink0 2001:db8:ffff::1/64 <-> uplink1 2001:db8:ffff::2/64, rule from
# 2001:db8:ffff::1 lookup 100, table 100 default via 2001:db8:ffff::2; lo of the internet
# namespace 2001:db8:5::7/128 (HTTP :80, TLS :443, UDP echo :7007); the host's IPv6 proxy
# [fd6b:7078::1]:1337.
#
# Applications in the device namespace reach 198.51.100.0/24 and 9.9.9.9 through tun0 only.
# The proxies' outgoing sockets and the relay's flow sockets are protected: they carry the
# mark, bound to no address, so they leave by whatever uplink table 100 names (uplink.sh
# replaces it under running flows); the rule of the uplink's own address serves clients
# bound to it, the comparisons without the tunnel. Neither namespace has a default route in
# its main table, and no link leads out of the two.
#
# A path of routers behind the internet namespace, for the ICMP errors that come back from
# the way (kpx_chain_up; not part of kpx_topology_up): three more namespaces, the internet
# namespace forwarding to the first:
#
#   internet  to-r1 ----- to-inet  r1  to-r2 ----- to-r1  r2  to-srv ----- to-r2  server
#             .129   link 1   .130      .133   link 2  .134      .137   link 3  .138
#                                              MTU 1400
#
# in 198.51.100.128/25 (routed into tun0 with the rest of the /24): link N 198.51.100.(124+4N)/30
# and 2001:db8:6:N::/64 (the device routes 2001:db8:6::/48 into tun0), the lower address on
# the side of the internet namespace. The server namespace holds the addresses of the path's
# destinations on lo, 198.51.100.200.. and 2001:db8:6:ff::200.., one for each scenario that
# must find the path as yet unlearnt (the kernels keep a path MTU by destination); nothing
# listens on them. r2 has an unreachable route for 198.51.100.240/28 and 2001:db8:6:ee::/64.
# Each router has routes back to 192.0.2.0/24 and 2001:db8:fffe::/47 (both uplinks of
# uplink.sh) and none elsewhere: no default route anywhere. The kernels of the path send
# ICMP errors unlimited, so that every bound seen at the application is the relay's.
#
# Everything started here is recorded and ended by kpx_cleanup, which the caller runs
# from its EXIT/INT/TERM trap.

KPX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
KPX_DEV="kpx-dev-$$"
KPX_INET="kpx-inet-$$"
KPX_MARK=0x6b7078
KPX_TUN_ADDR=172.21.39.91
KPX_SERVER=198.51.100.7
KPX_TUN_ADDR6=fd6b:7078::1
KPX_SERVER6=2001:db8:5::7
KPX_DNS6=2620:fe::fe  # the tunnel's IPv6 DNS address, routed into tun0
KPX_UPLINK6=2001:db8:ffff::1
KPX_OTHER_SERVER=198.51.100.99  # the internet DNS answers this; the host's DNS does not
KPX_DNS_NAME=tunnel.kpx.test
KPX_DNS_PORT=5353
KPX_ECHO_PORT=7007
KPX_TCP_ECHO_PORT=7008
KPX_R1="kpx-r1-$$"
KPX_R2="kpx-r2-$$"
KPX_SRV="kpx-srv-$$"
# The hops from the device to the path's destinations, as traceroute lists them (the internet
# namespace first, then r1 and r2, each by its address on the link towards the device).
# shellcheck disable=SC2034 # read by icmp.sh and scripts/demo.sh
declare -ga KPX_PATH_HOPS=(192.0.2.2 198.51.100.130 198.51.100.134) \
  KPX_PATH_HOPS6=(2001:db8:ffff::2 2001:db8:6:1::2 2001:db8:6:2::2)
# The first of the server namespace's addresses, KPX_PATH_DESTS of them (.200 .. .203,
# ::200 .. ::203), and an address in each family that r2 has no route for.
# shellcheck disable=SC2034
declare -g KPX_PATH_DEST=198.51.100.200 KPX_PATH_DEST6=2001:db8:6:ff::200 KPX_PATH_DESTS=4 \
  KPX_PATH_NOWHERE=198.51.100.241 KPX_PATH_NOWHERE6=2001:db8:6:ee::1
KPX_PATH_MTU=1400 # of link 2, between r1 and r2
KPX_PYTHON=$(command -v /usr/bin/python3 || command -v python3)
KPX_WORK=""
KPX_HOST_PID=""
_kpx_pids=()
declare -A _kpx_server_pids=()
_kpx_namespaces=()
_kpx_cleaned=0
_kpx_ticker=""
_kpx_acks=0

kpx_log() { printf '%s\n' "$*"; }
kpx_die() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}

# How to run the calling script as root: in a root shell the command itself (Debian needs no
# sudo there, and may not have it), else the same behind sudo.
kpx_as_root_hint() {
  local cmd
  cmd="$(printf '%q' "$0")${*:+ $*}"
  printf 'run it as root: %s (not root: sudo %s)' "$cmd" "$cmd"
}

# Exits with a clear message unless the script can make namespaces and TUN devices; WHY, when
# given, says what needs root instead of the default.
# kpx_require_privileges [WHY] [ARG...]: ARGs are shown in the command of the hint.
kpx_require_privileges() {
  local why=${1:-network namespaces, a TUN device, SO_MARK}
  if [ "$(id -u)" -ne 0 ]; then
    kpx_die "this needs root ($why): $(kpx_as_root_hint "${@:2}")"
  fi
  if [ ! -c /dev/net/tun ]; then
    kpx_die "no TUN device: /dev/net/tun is missing (load the tun module: modprobe tun)"
  fi
  command -v ip >/dev/null || kpx_die "the ip command is missing (Debian package iproute2)"
}

kpx_workdir() {
  KPX_WORK=$(mktemp -d "${TMPDIR:-/tmp}/kpx-$1.XXXXXX")
}

_kpx_ns() {
  case $1 in
    inet) echo "$KPX_INET" ;;
    r1) echo "$KPX_R1" ;;
    r2) echo "$KPX_R2" ;;
    srv) echo "$KPX_SRV" ;;
    *) echo "$KPX_DEV" ;;
  esac
}

# Runs a command in a namespace: kpx_in dev|inet|r1|r2|srv CMD...
kpx_in() {
  local ns
  ns=$(_kpx_ns "$1")
  shift
  ip netns exec "$ns" "$@"
}

kpx_topology_up() {
  ip netns add "$KPX_DEV" || return 1
  _kpx_namespaces+=("$KPX_DEV")
  ip netns add "$KPX_INET" || return 1
  _kpx_namespaces+=("$KPX_INET")
  (
    set -e
    d=(ip -n "$KPX_DEV")
    i=(ip -n "$KPX_INET")
    kpx_in dev sysctl -qw net.ipv4.conf.all.rp_filter=2 net.ipv4.conf.default.rp_filter=2
    # The relay sends the apps' echo requests through unprivileged ICMP sockets, which
    # Android gives every app and Linux only to the groups of this range (the host is root).
    kpx_in dev sysctl -qw net.ipv4.ping_group_range="0 2147483647"
    # No IPv6 on the tunnel: the loops handle IPv4 alone, and the kernel's own IPv6
    # chatter (router solicitations) would only be counted as invalid packets.
    # (A kernel without IPv6 has no such keys and nothing to silence.)
    kpx_in dev sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 ||
      [ ! -d /proc/sys/net/ipv6 ]
    kpx_in inet sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 ||
      [ ! -d /proc/sys/net/ipv6 ]
    "${d[@]}" link set lo up
    "${i[@]}" link set lo up

    "${d[@]}" tuntap add dev tun0 mode tun
    "${d[@]}" link set tun0 mtu 1500 up
    "${d[@]}" addr add "$KPX_TUN_ADDR/32" dev tun0
    for dst in 203.0.113.37/32 198.51.100.0/24 9.9.9.9/32; do
      "${d[@]}" route add "$dst" dev tun0 src "$KPX_TUN_ADDR"
    done

    "${d[@]}" link add uplink0 type veth peer name uplink1 netns "$KPX_INET"
    "${d[@]}" addr add 192.0.2.1/30 dev uplink0
    "${d[@]}" link set uplink0 up
    "${i[@]}" addr add 192.0.2.2/30 dev uplink1
    "${i[@]}" link set uplink1 up
    "${i[@]}" addr add "$KPX_SERVER/32" dev lo
    "${i[@]}" addr add 9.9.9.9/32 dev lo

    "${d[@]}" route add 192.0.2.0/30 dev uplink0 table 100
    "${d[@]}" route add default via 192.0.2.2 dev uplink0 table 100
    "${d[@]}" rule add pref 100 from 192.0.2.1 lookup 100
    "${d[@]}" rule add pref 101 fwmark "$KPX_MARK" lookup 100
    # With no uplink route in table 100 (between two networks) a protected socket gets "no
    # route", as on a phone, and never falls through to the main table, into the tunnel.
    "${d[@]}" rule add pref 102 fwmark "$KPX_MARK" unreachable
    _kpx_ipv6_up
  )
}

# The IPv6 half of the topology (see the top of this file); IPv6 stays off on every other
# interface, so IPv4 traffic sees exactly what it saw without it.
_kpx_ipv6_up() {
  [ -d /proc/sys/net/ipv6 ] || return 0
  local d=(ip -n "$KPX_DEV") i=(ip -n "$KPX_INET")
  "${d[@]}" link set tun0 addrgenmode none
  kpx_in dev sysctl -qw net.ipv6.conf.lo.disable_ipv6=0 net.ipv6.conf.tun0.disable_ipv6=0 \
    net.ipv6.conf.uplink0.disable_ipv6=0
  kpx_in inet sysctl -qw net.ipv6.conf.lo.disable_ipv6=0 net.ipv6.conf.uplink1.disable_ipv6=0
  "${d[@]}" -6 addr add "$KPX_TUN_ADDR6/128" dev tun0 nodad
  for dst in 2001:db8:6b70::25/128 2001:db8:5::/64 "$KPX_DNS6/128"; do
    "${d[@]}" -6 route add "$dst" dev tun0 src "$KPX_TUN_ADDR6"
  done
  "${d[@]}" -6 addr add "$KPX_UPLINK6/64" dev uplink0 nodad
  "${i[@]}" -6 addr add 2001:db8:ffff::2/64 dev uplink1 nodad
  "${i[@]}" -6 addr add "$KPX_SERVER6/128" dev lo
  "${d[@]}" -6 route add 2001:db8:ffff::/64 dev uplink0 table 100
  "${d[@]}" -6 route add default via 2001:db8:ffff::2 dev uplink0 table 100
  "${d[@]}" -6 rule add pref 100 from "$KPX_UPLINK6" lookup 100
  "${d[@]}" -6 rule add pref 101 fwmark "$KPX_MARK" lookup 100
  "${d[@]}" -6 rule add pref 102 fwmark "$KPX_MARK" unreachable
}

# One link N of the path (see the top of this file) between namespaces A and B (kpx_in's
# names), its ends named DEV_A and DEV_B, at MTU: _kpx_path_link N A DEV_A B DEV_B MTU
_kpx_path_link() {
  local n=$1 a=$2 dev_a=$3 b=$4 dev_b=$5 mtu=$6 base=$((124 + 4 * $1))
  ip -n "$(_kpx_ns "$a")" link add "$dev_a" mtu "$mtu" type veth peer name "$dev_b" mtu "$mtu" \
    netns "$(_kpx_ns "$b")" || return 1
  ip -n "$(_kpx_ns "$a")" addr add "198.51.100.$((base + 1))/30" dev "$dev_a" &&
    ip -n "$(_kpx_ns "$b")" addr add "198.51.100.$((base + 2))/30" dev "$dev_b" || return 1
  if [ -d /proc/sys/net/ipv6 ]; then
    kpx_in "$a" sysctl -qw "net.ipv6.conf.$dev_a.disable_ipv6=0" &&
      kpx_in "$b" sysctl -qw "net.ipv6.conf.$dev_b.disable_ipv6=0" &&
      ip -n "$(_kpx_ns "$a")" -6 addr add "2001:db8:6:$n::1/64" dev "$dev_a" nodad &&
      ip -n "$(_kpx_ns "$b")" -6 addr add "2001:db8:6:$n::2/64" dev "$dev_b" nodad || return 1
  fi
  ip -n "$(_kpx_ns "$a")" link set "$dev_a" up && ip -n "$(_kpx_ns "$b")" link set "$dev_b" up
}

# Routes of namespace WHERE (kpx_in's name): ROUTE... each "PREFIX VIA" with VIA an IPv4 or
# IPv6 next hop, or "PREFIX unreachable". _kpx_routes WHERE ROUTE...
_kpx_routes() {
  local ns r prefix via family
  ns=$(_kpx_ns "$1")
  shift
  for r in "$@"; do
    read -r prefix via <<<"$r"
    family=-4
    [[ $prefix == *:* ]] && family=-6
    [ "$family" = -4 ] || [ -d /proc/sys/net/ipv6 ] || continue
    if [ "$via" = unreachable ]; then
      ip -n "$ns" "$family" route add unreachable "$prefix" || return 1
    else
      ip -n "$ns" "$family" route add "$prefix" via "$via" || return 1
    fi
  done
}

# The path of routers behind the internet namespace (see the top of this file), after
# kpx_topology_up; kpx_cleanup removes it with the rest.
kpx_chain_up() {
  local ns
  for ns in "$KPX_R1" "$KPX_R2" "$KPX_SRV"; do
    ip netns add "$ns" || return 1
    _kpx_namespaces+=("$ns")
  done
  (
    set -e
    for where in inet r1 r2 srv; do
      # Forwarding, and the errors of the path's kernels unlimited (per namespace).
      kpx_in "$where" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0
      # The bucket of all errors is the kernel's own before Linux 6.4 (untouched then).
      kpx_in "$where" sysctl -qw net.ipv4.icmp_msgs_per_sec=100000 \
        net.ipv4.icmp_msgs_burst=100000 2>/dev/null || :
      if [ -d /proc/sys/net/ipv6 ]; then
        # No duplicate address detection on the links made next: their link-local addresses
        # usable at once, neighbour discovery without a wait.
        kpx_in "$where" sysctl -qw net.ipv6.conf.all.forwarding=1 net.ipv6.icmp.ratelimit=0 \
          net.ipv6.conf.default.accept_dad=0
      fi
      ip -n "$(_kpx_ns "$where")" link set lo up
    done
    _kpx_path_link 1 inet to-r1 r1 to-inet 1500
    _kpx_path_link 2 r1 to-r2 r2 to-r1 "$KPX_PATH_MTU"
    _kpx_path_link 3 r2 to-srv srv to-r2 1500
    local n
    for ((n = 0; n < KPX_PATH_DESTS; n++)); do
      ip -n "$KPX_SRV" addr add "198.51.100.$((200 + n))/32" dev lo
      [ ! -d /proc/sys/net/ipv6 ] || ip -n "$KPX_SRV" -6 addr add "2001:db8:6:ff::$((200 + n))/128" dev lo
    done
    local back="192.0.2.0/24" back6="2001:db8:fffe::/47"
    _kpx_routes inet "198.51.100.128/25 198.51.100.130" "2001:db8:6::/48 2001:db8:6:1::2"
    _kpx_routes r1 "$back 198.51.100.129" "$back6 2001:db8:6:1::1" \
      "198.51.100.128/25 198.51.100.134" "2001:db8:6::/48 2001:db8:6:2::2"
    _kpx_routes r2 "$back 198.51.100.133" "$back6 2001:db8:6:2::1" \
      "198.51.100.192/27 198.51.100.138" "2001:db8:6:ff::/64 2001:db8:6:3::2" \
      "198.51.100.240/28 unreachable" "2001:db8:6:ee::/64 unreachable"
    _kpx_routes srv "$back 198.51.100.137" "$back6 2001:db8:6:3::1"
    [ ! -d /proc/sys/net/ipv6 ] ||
      ip -n "$KPX_DEV" -6 route add 2001:db8:6::/48 dev tun0 src "$KPX_TUN_ADDR6"
  )
}

# Whether no route leads out of the namespaces: none has a route to 8.8.8.8, 10.1.2.3 or
# 2001:4860::1 (IPv4, IPv6), and each has exactly the links named, sorted, lo among them.
# kpx_isolated WHERE:LINKS... (WHERE kpx_in's name, LINKS space-separated)
kpx_isolated() {
  local spec where links
  for spec in "$@"; do
    where=${spec%%:*}
    kpx_in "$where" ip route get 8.8.8.8 >/dev/null 2>&1 && return 1
    kpx_in "$where" ip route get 10.1.2.3 >/dev/null 2>&1 && return 1
    kpx_in "$where" ip -6 route get 2001:4860::1 >/dev/null 2>&1 && return 1
    links=$(kpx_in "$where" ip -o link show | awk -F': ' '{sub(/@.*/, "", $2); print $2}' | sort | paste -sd' ' -)
    [ "$links" = "${spec#*:}" ] || return 1
  done
}

# Starts a command in the background in a namespace, its output in $KPX_WORK/NAME.log.
# kpx_spawn NAME dev|inet CMD...
kpx_spawn() {
  local name=$1 where=$2
  shift 2
  local ns
  ns=$(_kpx_ns "$where")
  # Not through kpx_in: in the background a function runs in a subshell, and $! must be
  # the server itself (ip netns exec execs it).
  ip netns exec "$ns" "$@" </dev/null >"$KPX_WORK/$name.log" 2>&1 &
  _kpx_pids+=($!)
  _kpx_server_pids[$name]=$!
}

# Ends what kpx_spawn NAME started and waits until it is gone: kpx_stop_server NAME
kpx_stop_server() {
  local pid=${_kpx_server_pids[$1]:-}
  [ -n "$pid" ] || return 1
  kill -TERM "$pid" 2>/dev/null
  kpx_wait 5 _kpx_gone "$pid"
  wait "$pid" 2>/dev/null
  unset "_kpx_server_pids[$1]"
}
_kpx_gone() { ! kill -0 "$1" 2>/dev/null; }

# Waits until a command succeeds: kpx_wait SECONDS CMD...
kpx_wait() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}

# Waits until a command prints at least MIN lines, running it again at every try:
# kpx_wait_lines SECONDS MIN CMD...
kpx_wait_lines() {
  local limit=$1 min=$2
  shift 2
  kpx_wait "$limit" _kpx_has_lines "$min" "$@"
}
_kpx_has_lines() {
  local min=$1
  shift
  [ "$("$@" 2>/dev/null | wc -l)" -ge "$min" ]
}

kpx_listening() { # kpx_listening dev|inet tcp|udp PORT
  local flag=-ltn
  [ "$2" = udp ] && flag=-lun
  kpx_in "$1" ss -H "$flag" "sport = :$3" | grep -q .
}

_kpx_listening6() { # _kpx_listening6 tcp|udp PORT: on $KPX_SERVER6 in the internet namespace
  local flag=-ltn
  [ "$1" = udp ] && flag=-lun
  kpx_in inet ss -H "$flag" "src [$KPX_SERVER6]:$2" | grep -q .
}

# Makes the servers' content: a large random file, many small ones, a TLS certificate.
kpx_make_content() {
  local big_mb=${1:-50} small=${2:-200} www="$KPX_WORK/www"
  mkdir -p "$www/small"
  head -c $((big_mb * 1024 * 1024)) /dev/urandom >"$www/big.bin"
  # shellcheck disable=SC2034 # read by the scripts that source this file
  KPX_BIG_SHA=$(sha256sum "$www/big.bin" | cut -d' ' -f1)
  # shellcheck disable=SC2034
  KPX_BIG_BYTES=$((big_mb * 1024 * 1024))
  local n
  for ((n = 0; n < small; n++)); do
    printf 'small file %d\n' "$n" >"$www/small/$n.txt"
    head -c $((100 + n * 37 % 4000)) /dev/urandom | base64 >>"$www/small/$n.txt"
  done
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=$KPX_SERVER" \
    -addext "subjectAltName=IP:$KPX_SERVER,IP:$KPX_SERVER6" \
    -keyout "$KPX_WORK/tls.key" -out "$KPX_WORK/tls.crt" >/dev/null 2>&1
}

# Fetches the 200 small files of kpx_make_content from URL at once, as parallel requests of
# one curl in the device namespace (extra curl flags after MAX_TIME), into OUT/NAME-N.txt:
# kpx_parallel_gets URL OUT NAME MAX_TIME [CURL-FLAGS...]. Prints how many came back byte
# for byte and the seconds that took.
kpx_parallel_gets() {
  local url=$1 out=$2 name=$3 max_time=$4 n start end answered=0
  shift 4
  for ((n = 0; n < 200; n++)); do
    printf 'url = "%s/small/%d.txt"\noutput = "%s/%s-%d.txt"\n' "$url" "$n" "$out" "$name" "$n"
  done >"$KPX_WORK/$name.conf"
  start=$(date +%s.%N)
  kpx_in dev curl "$@" -sS --max-time "$max_time" --parallel --parallel-immediate \
    --parallel-max 200 -K "$KPX_WORK/$name.conf" 2>"$KPX_WORK/$name.err"
  end=$(date +%s.%N)
  for ((n = 0; n < 200; n++)); do
    cmp -s "$KPX_WORK/www/small/$n.txt" "$out/$name-$n.txt" && answered=$((answered + 1))
  done
  echo "$answered $(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.2f", b-a}')"
}

# Starts the servers of the internet namespace and the host's DNS service on 127.0.0.1.
kpx_start_servers() {
  local kit="$KPX_ROOT/tests/e2e/netkit.py"
  kpx_spawn http inet "$KPX_PYTHON" "$kit" http-server "$KPX_SERVER" 80 "$KPX_WORK/www"
  kpx_spawn https inet "$KPX_PYTHON" "$kit" http-server "$KPX_SERVER" 443 "$KPX_WORK/www" \
    --tls "$KPX_WORK/tls.crt" "$KPX_WORK/tls.key"
  kpx_spawn echo inet "$KPX_PYTHON" "$kit" udp-echo-server "$KPX_SERVER" "$KPX_ECHO_PORT"
  kpx_spawn echo6 inet "$KPX_PYTHON" "$kit" udp-echo-server "$KPX_SERVER6" "$KPX_ECHO_PORT"
  kpx_spawn http6 inet "$KPX_PYTHON" "$kit" http-server "$KPX_SERVER6" 80 "$KPX_WORK/www"
  kpx_spawn https6 inet "$KPX_PYTHON" "$kit" http-server "$KPX_SERVER6" 443 "$KPX_WORK/www" \
    --tls "$KPX_WORK/tls.crt" "$KPX_WORK/tls.key"
  kpx_spawn dns-internet inet dnsmasq --keep-in-foreground --user=root --conf-file=/dev/null \
    --pid-file="$KPX_WORK/dns-internet.pid" --no-resolv --no-hosts --bind-interfaces \
    --listen-address=9.9.9.9 --listen-address="$KPX_SERVER" --port=53 \
    --address="/$KPX_DNS_NAME/$KPX_OTHER_SERVER" --log-queries
  kpx_start_host_dns
  kpx_wait 15 kpx_listening inet tcp 80 && kpx_wait 15 kpx_listening inet tcp 443 &&
    kpx_wait 15 _kpx_listening6 tcp 80 && kpx_wait 15 _kpx_listening6 tcp 443 &&
    kpx_wait 15 kpx_listening inet udp "$KPX_ECHO_PORT" &&
    kpx_wait 15 _kpx_listening6 udp "$KPX_ECHO_PORT" &&
    kpx_wait 15 kpx_listening inet udp 53 && kpx_wait 15 kpx_listening dev udp "$KPX_DNS_PORT"
}

# iperf3 servers in the internet namespace, on $KPX_SERVER:5201 and [$KPX_SERVER6]:5202; waits
# until they listen. Each is bound to its address: an unbound one would answer UDP from the
# uplink's address, which the relay drops as not its flow's destination.
kpx_start_iperf_server() {
  kpx_spawn iperf3 inet iperf3 --server --bind "$KPX_SERVER" --port 5201
  kpx_spawn iperf3-6 inet iperf3 --server --bind "$KPX_SERVER6" --port 5202
  kpx_wait 15 kpx_listening inet tcp 5201 && kpx_wait 15 kpx_listening inet tcp 5202
}

# One iperf3 transfer of SECONDS from the device namespace to the server of ADDRESS
# ($KPX_SERVER or $KPX_SERVER6; through tun0 unless ARGS bind it to an uplink address),
# bounded by a timeout; its JSON report in OUT. kpx_iperf SECONDS OUT ADDRESS [IPERF3 ARGS...]
kpx_iperf() {
  local seconds=$1 out=$2 address=$3 port=5201
  shift 3
  [ "$address" = "$KPX_SERVER6" ] && port=5202
  kpx_in dev timeout --foreground $((seconds + 15)) iperf3 --client "$address" --port "$port" \
    --time "$seconds" --connect-timeout 3000 --json "$@" >"$out"
}

# The figures of an iperf3 JSON report in one line: "N Gbit/s" for TCP (as received), and for
# UDP "N Gbit/s, N datagrams/s, N % lost". kpx_iperf_summary JSON
kpx_iperf_summary() {
  "$KPX_PYTHON" - "$1" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
end = report["end"]
if report["start"]["test_start"]["protocol"] == "TCP":
    print(f'{end["sum_received"]["bits_per_second"] / 1e9:.2f} Gbit/s')
else:
    s = end["sum"]
    received = s["packets"] - s["lost_packets"]
    print(f'{s["bits_per_second"] / 1e9:.2f} Gbit/s, {received / s["seconds"]:,.0f} datagrams/s,'
          f' {s["lost_percent"]:.1f} % lost')
PY
}

# CPU time (user and system) in clock ticks (getconf CLK_TCK a second) of the process PID,
# or of its threads named NAME as /proc shows them (the first 15 characters of a Java
# thread's name). kpx_cpu_ticks PID [NAME]
kpx_cpu_ticks() {
  local pid=$1 name=${2:-} files=() task
  if [ -z "$name" ]; then
    files=("/proc/$pid/stat")
  else
    for task in /proc/"$pid"/task/*; do
      [ "$(cat "$task/comm" 2>/dev/null)" = "$name" ] && files+=("$task/stat")
    done
  fi
  # Fields 14 and 15, utime and stime, counted behind the command's closing parenthesis.
  sed 's/.*) //' "${files[@]}" 2>/dev/null | awk '{ t += $12 + $13 } END { print t + 0 }'
}

# The host's DNS service on 127.0.0.1:$KPX_DNS_PORT in the device namespace (kpx_stop_server
# dns-host ends it); waits until it listens.
kpx_start_host_dns() {
  kpx_spawn dns-host dev dnsmasq --keep-in-foreground --user=root --conf-file=/dev/null \
    --pid-file="$KPX_WORK/dns-host.pid" --no-resolv --no-hosts --bind-interfaces \
    --listen-address=127.0.0.1 --port="$KPX_DNS_PORT" \
    --address="/$KPX_DNS_NAME/$KPX_SERVER" --address="/$KPX_DNS_NAME/$KPX_SERVER6" --log-queries
  kpx_wait 15 kpx_listening dev udp "$KPX_DNS_PORT"
}

# The Java classes: the jar that the build makes of java/src (kpx.jar), or, in a build
# without it, the sources compiled here.
kpx_classpath() {
  local build=$1
  if [ -f "$build/java/kpx.jar" ]; then
    printf '%s\n' "$build/java/kpx.jar"
    return
  fi
  local classes="$build/host-classes"
  mkdir -p "$classes"
  find "$KPX_ROOT/java/src" -name '*.java' -print0 | xargs -0 javac -d "$classes" || return 1
  printf '%s\n' "$classes"
}

# The echo server of the TCP load test, in the internet namespace on $KPX_TCP_ECHO_PORT.
kpx_start_tcp_echo() {
  kpx_spawn tcp-echo inet "$KPX_PYTHON" "$KPX_ROOT/tests/e2e/netkit.py" tcp-echo-server \
    "$KPX_SERVER" "$KPX_TCP_ECHO_PORT"
  kpx_wait 15 kpx_listening inet tcp "$KPX_TCP_ECHO_PORT"
}

# The environment in which a JVM loads libraries of BUILD that were built with sanitizers,
# one NAME=VALUE a line (nothing for a build without them): the runtimes preloaded, since
# the java binary itself is not instrumented; SIGSEGV left to the JVM, which uses it
# itself; no leak check, which cannot run inside the JVM; the first report ends the
# process, and every report is written to a file under DIR (DIR/asan.PID, DIR/ubsan.PID).
# kpx_sanitizer_env BUILD DIR
kpx_sanitizer_env() {
  local cache="$1/CMakeCache.txt" dir=$2 san cc
  san=$(sed -n 's/^KPX_SANITIZE:[A-Z]*=//p' "$cache" 2>/dev/null)
  [ -n "$san" ] || return 0
  cc=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache")
  local preload=() runtime
  for runtime in address:libasan.so undefined:libubsan.so; do
    case ",$san," in
      *",${runtime%%:*},"*) preload+=("$("${cc:-g++}" -print-file-name="${runtime#*:}")") ;;
    esac
  done
  case ",$san," in
    *,thread,*) kpx_die "a JVM cannot load a ThreadSanitizer build here ($1)" ;;
  esac
  printf '%s\n' "LD_PRELOAD=${preload[*]}" \
    "ASAN_OPTIONS=handle_segv=0:detect_leaks=0:abort_on_error=1:log_path=$dir/asan" \
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$dir/ubsan"
}

# Sanitizer reports written under DIR so far, one file a line: kpx_sanitizer_reports DIR
kpx_sanitizer_reports() {
  find "$1" -maxdepth 1 -type f \( -name 'asan.*' -o -name 'ubsan.*' \) 2>/dev/null
}

# Starts the reference host in the device namespace: kpx_start_host BUILD [HOST ARGS...].
# Its report goes to $KPX_WORK/host.out, the library's log to $KPX_WORK/kpx.log; commands
# go to it through the FIFO on descriptor 7. Waits until both loops are up. The JVM checks
# every JNI call (-Xcheck:jni); with a sanitized BUILD it runs in kpx_sanitizer_env, its
# reports in $KPX_SANITIZER_LOGS (default $KPX_WORK/sanitizer). KPX_HOST_JVM_OPTS adds
# options of the JVM (words).
kpx_start_host() {
  local build=$1
  shift
  local cp
  cp=$(kpx_classpath "$build") || return 1
  KPX_SANITIZER_LOGS=${KPX_SANITIZER_LOGS:-$KPX_WORK/sanitizer}
  mkdir -p "$KPX_SANITIZER_LOGS"
  local sanitizer_env=()
  mapfile -t sanitizer_env < <(kpx_sanitizer_env "$build" "$KPX_SANITIZER_LOGS")
  rm -f "$KPX_WORK/host.in"
  mkfifo "$KPX_WORK/host.in"
  _kpx_acks=0
  local jvm_opts=()
  read -r -a jvm_opts <<<"${KPX_HOST_JVM_OPTS:-}"
  KPX_LOG_LEVEL=D ip netns exec "$KPX_DEV" env "${sanitizer_env[@]}" \
    java -Xcheck:jni -Xss2m -Xmx512m "${jvm_opts[@]}" \
    -Djava.library.path="$build:$build/tests/host" -cp "$cp" \
    com.kestrin.kpx.ReferenceHost --tun tun0 --ipv6 --mark "$KPX_MARK" \
    --dns-port "$KPX_DNS_PORT" "$@" \
    <"$KPX_WORK/host.in" >"$KPX_WORK/host.out" 2>"$KPX_WORK/kpx.log" &
  KPX_HOST_PID=$!
  _kpx_pids+=("$KPX_HOST_PID")
  exec 7>"$KPX_WORK/host.in"
  kpx_wait 30 _kpx_host_up
}

_kpx_host_up() {
  kill -0 "$KPX_HOST_PID" 2>/dev/null || return 2
  grep -q '^host: ready' "$KPX_WORK/host.out" &&
    [ "$(grep -c 'Going Up' "$KPX_WORK/kpx.log")" -ge 2 ]
}

kpx_host_command() { printf '%s\n' "$1" >&7; }

# Sends a command that the host acknowledges ("ack #K COMMAND") and waits for that line,
# at most SECONDS (default 30). Not in a subshell: it counts the commands sent.
# kpx_host_do COMMAND [SECONDS]
kpx_host_do() {
  _kpx_acks=$((_kpx_acks + 1))
  kpx_host_command "$1"
  kpx_wait "${2:-30}" grep -q "^host: ack #$_kpx_acks " "$KPX_WORK/host.out"
}

# Asks the host for its status line and leaves it in KPX_STATUS (not in a subshell).
kpx_host_status() {
  KPX_STATUS=""
  kpx_host_do status || return 1
  KPX_STATUS=$(kpx_report '^status:' | tail -n1)
}

# Whether the host's status says that both loops still run (not in a subshell).
kpx_loops_running() {
  kpx_host_status && [[ $KPX_STATUS == "status: tun loop running, udp relay running"* ]]
}

# The JVM's complaints about JNI use (-Xcheck:jni) so far, from both of its outputs.
kpx_jni_warnings() {
  grep -hE 'WARNING in native method|FATAL ERROR in native method|JNI local refs' \
    "$KPX_WORK/host.out" "$KPX_WORK/kpx.log" 2>/dev/null
}

# Asks the host to stop both loops and waits for its report; answers its exit status.
kpx_stop_host() {
  kpx_host_command stop
  exec 7>&-
  local end=$((SECONDS + 20))
  while kill -0 "$KPX_HOST_PID" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.1; done
  if kill -0 "$KPX_HOST_PID" 2>/dev/null; then
    kill -KILL "$KPX_HOST_PID" 2>/dev/null
    return 124
  fi
  wait "$KPX_HOST_PID" 2>/dev/null
}

# ping -c COUNT from the device namespace to ADDR (default the server's IPv4 address),
# through tun0, the TUN loop and the relay's echo flow (20 s at most): prints "R of COUNT
# replies from ADDR, rtt ..." and succeeds when every request was answered. ping itself takes
# only replies that carry its identifier and a sequence number it sent.
kpx_ping() {
  local count=$1 addr=${2:-$KPX_SERVER} out received rtt
  out=$(kpx_in dev ping -n -c "$count" -i 0.2 -w 20 "$addr" 2>&1)
  received=$(printf '%s\n' "$out" | sed -n 's/.*, \([0-9]*\) received.*/\1/p')
  rtt=$(printf '%s\n' "$out" | sed -n 's/^rtt \(.*\)$/\1/p')
  echo "${received:-0} of $count replies from $addr${rtt:+, rtt $rtt}"
  [ "${received:-0}" -eq "$count" ]
}

# traceroute from the device namespace with ARGS (a method, a family), one probe at a time,
# at most 8 hops and 2 s a probe: prints the hops' addresses in order on one line, "*" for a
# hop without an answer. kpx_traceroute_hops ARGS... DESTINATION
kpx_traceroute_hops() {
  kpx_in dev timeout 60 traceroute -n -q 1 -N 1 -w 2 -m 8 "$@" 2>&1 | awk 'NR > 1 {print $2}' |
    paste -sd' ' -
}

# Pulls the counters through the host and prints that pull's cells, one
# "ERR_NAME[detail] = count" a line (nothing when all are zero).
kpx_pull_counters() {
  local n
  n=$(($(grep -c '^host: counters #' "$KPX_WORK/host.out") + 1))
  kpx_host_command counters
  kpx_wait 10 grep -q "^host: counters #$n:" "$KPX_WORK/host.out" || return 1
  sed -n "s/^host: counter #$n //p" "$KPX_WORK/host.out"
}

# Sends what the loops must refuse and count, one of each kind: ICMP other than echo into
# the tunnel (ERR_INVALID_PACKET, 3 timestamp requests), an app's TCP SYN to 203.0.113.37, which only the proxy
# may send segments to (ERR_TCP_FOREIGN_ANSWER, once per SYN curl sends), an application packet sent to the relay's control port by
# another sender than the TUN loop (ERR_UDP_CTRL_FOREIGN_SENDER), and an unknown control
# byte 0x44, a header length below 20 (ERR_UDP_CTRL_UNKNOWN, detail 68). Pulls the counters
# until each kind is counted and prints what they counted meanwhile, summed, one
# "ERR_NAME[detail] = count" a line (fails after 30 seconds without them all).
kpx_inject_faults() {
  local kit="$KPX_ROOT/tests/e2e/netkit.py"
  kpx_in dev "$KPX_PYTHON" "$kit" icmp-echo "$KPX_SERVER" 3 --type 13
  kpx_in dev curl -s --max-time 0.5 -o /dev/null http://203.0.113.37:9/
  kpx_in dev "$KPX_PYTHON" "$kit" udp-send "$KPX_TUN_ADDR" 1338 "$(printf foreign | od -An -tx1 | tr -d ' \n')" \
    --wrap "$KPX_TUN_ADDR:40000" "$KPX_SERVER:$KPX_ECHO_PORT"
  kpx_in dev "$KPX_PYTHON" "$kit" udp-send "$KPX_TUN_ADDR" 1338 44
  kpx_pull_counters_until 30 "ERR_INVALID_PACKET[0] = 3" "ERR_TCP_FOREIGN_ANSWER[0] = 1" \
    "ERR_UDP_CTRL_FOREIGN_SENDER[0] = 1" "ERR_UDP_CTRL_UNKNOWN[68] = 1"
}

# Pulls the counters again and again until the sum of the pulls holds at least the count of
# every cell named, or SECONDS have passed (then it fails); prints the sum, one
# "ERR_NAME[detail] = count" a line, sorted. kpx_pull_counters_until SECONDS "CELL = MIN"...
kpx_pull_counters_until() {
  local end=$((SECONDS + $1)) pulled="$KPX_WORK/counters-pulled" sum="" status=1
  shift
  : >"$pulled"
  while [ $status -ne 0 ]; do
    kpx_pull_counters >>"$pulled" || break
    sum=$(awk -F ' = ' 'NF == 2 {n[$1] += $2} END {for (k in n) print k " = " n[k]}' "$pulled" | sort)
    printf '%s\n' "$@" | _kpx_cells_reached "$sum" && status=0
    [ $status -eq 0 ] || [ $SECONDS -lt $end ] || break
    [ $status -eq 0 ] || sleep 0.1
  done
  [ -z "$sum" ] || printf '%s\n' "$sum"
  return $status
}
# Whether the cells given (one "CELL = count" a line) hold at least the count of each cell
# read from standard input in the same form: _kpx_cells_reached CELLS
_kpx_cells_reached() {
  KPX_CELLS=$1 awk -F ' = ' '
    BEGIN {k = split(ENVIRON["KPX_CELLS"], lines, "\n"); for (i = 1; i <= k; i++) {split(lines[i], c, " = "); n[c[1]] = c[2]}}
    n[$1] + 0 < $2 + 0 {short = 1}
    END {exit short}'
}

# Saves the cumulative drop and error counts of the kernel in both namespaces (the UDP
# MIB, interfaces, qdiscs, UDP sockets, the CPUs' backlogs): kpx_kernel_mark NAME
kpx_kernel_mark() {
  local where
  for where in dev inet; do
    kpx_in "$where" "$KPX_PYTHON" "$KPX_ROOT/tests/e2e/netkit.py" kernel-counters \
      --save "$KPX_WORK/kernel-$1-$where.json" || return 1
  done
}

# What changed since kpx_kernel_mark NAME, one "dev:KEY=DELTA" or "inet:KEY=DELTA" a line.
kpx_kernel_since() {
  local where
  for where in dev inet; do
    kpx_in "$where" "$KPX_PYTHON" "$KPX_ROOT/tests/e2e/netkit.py" kernel-counters \
      --since "$KPX_WORK/kernel-$1-$where.json" | sed "s/^/$where:/"
  done
}

# The library's log in logcat's brief form, one "P/TAG: text" a line, whichever log wrote
# it: our log layer writes that form itself, the platform's liblog on a Linux host (the
# android-api stage) writes "TAG P MM-DD HH:MM:SS PID TID text". One line for each line of
# the file. kpx_library_log [FILE] (default $KPX_WORK/kpx.log)
# shellcheck disable=SC2120 # FILE is optional
kpx_library_log() {
  awk '{
    if (match($0, / [VDIWEF] [0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] +[0-9]+ +[0-9]+ /))
      print substr($0, RSTART + 1, 1) "/" substr($0, 1, RSTART - 1) ": " substr($0, RSTART + RLENGTH)
    else
      print
  }' "${1:-$KPX_WORK/kpx.log}"
}

# Lines of the host's report, without the prefix: kpx_report PATTERN
kpx_report() { sed -n 's/^host: //p' "$KPX_WORK/host.out" | grep -E "$1"; }

# Runs a long command with a progress line on the terminal (standard error), cleared at
# the end. The command runs in the foreground (Ctrl-C reaches it; a shell function keeps
# its variables); a ticker in the background writes the line: kpx_progress LABEL CMD...
kpx_progress() {
  local label=$1 status
  shift
  if [ ! -t 2 ]; then
    "$@"
    return
  fi
  (
    start=$SECONDS
    while :; do
      printf '\r  %s ... %d s ' "$label" $((SECONDS - start)) >&2
      sleep 0.5
    done
  ) &
  _kpx_ticker=$!
  "$@"
  status=$?
  _kpx_stop_ticker
  return $status
}

_kpx_stop_ticker() {
  [ -n "$_kpx_ticker" ] || return 0
  kill "$_kpx_ticker" 2>/dev/null
  wait "$_kpx_ticker" 2>/dev/null
  _kpx_ticker=""
  printf '\r\033[K' >&2
}

# Ends every process started here and removes the namespaces; safe to call twice.
kpx_cleanup() {
  [ "$_kpx_cleaned" = 1 ] && return
  _kpx_cleaned=1
  _kpx_stop_ticker
  exec 7>&-
  local pid ns
  for pid in "${_kpx_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for ns in "${_kpx_namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null; done
  done
  local end=$((SECONDS + 3))
  for pid in "${_kpx_pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  for ns in "${_kpx_namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip -n "$ns" link del tun0 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  _kpx_namespaces=()
  if [ -n "$KPX_WORK" ] && [ -z "${KPX_KEEP_WORK:-}" ]; then
    rm -rf "$KPX_WORK"
  fi
}

# Removes everything made here on every exit: normal end, Ctrl-C and termination.
kpx_trap_cleanup() {
  trap kpx_cleanup EXIT
  trap 'echo; echo "interrupted: removing the namespaces and processes"; kpx_cleanup; exit 130' INT
  trap 'kpx_cleanup; exit 143' TERM
}
