# shellcheck shell=bash
# Large MTUs end to end, sourced by run.sh, which calls kpx_mtu_scenarios with the host up.
# For each MTU of tun0, set while the host runs (as VpnService.Builder.setMtu would before
# the start), one scenario each:
#
#   tcp download at MTU N    curl downloads big.bin through the redirect and the proxy; the
#                            sha256 matches, and for N above 1500 the packets that the loop
#                            read were larger than 1500 bytes on average (the segments follow
#                            the MTU)
#   udp exchange at MTU N    datagrams of sizes across 8 .. N - 28 (each one IPv4 packet, no
#                            fragments), edges included, up to 65,507 at MTU 65535, echoed
#                            through the relay byte for byte
#   udp answers at MTU N     short queries answered with up to 65,000 bytes (65,507 at MTU
#                            65535): the relay writes each answer as one packet, larger than
#                            the MTU too, and it reaches the application whole
#   udp6 exchange at MTU N   the same over IPv6, sizes across 8 .. N - 48 (65,487 at MTU
#                            65535), with the echo server on [2001:db8:5::7]
#   udp6 answers at MTU N    the same over IPv6, up to 65,000 bytes (65,487 at MTU 65535,
#                            the most that one packet buffer holds behind IPv6 and UDP)
#   counters at every MTU    nothing counted on the way
#
# tun0 goes back to MTU 1500 at the end.
KPX_SIZE_PORT=7009
KPX_MTUS=(1500 9000 65535)

# The datagram sizes of one exchange at MTU $1 behind $2 bytes of IP and UDP headers (28 by
# default, 48 for IPv6), comma-separated: the edges of the old 2000-byte buffer and of
# common MTUs that fit, the largest two, and a few in between (the same on every run).
_mtu_sizes() {
  local max=$(($1 - ${2:-28}))
  {
    printf '%s\n' 8 9 100 1024 1472 1473 1972 1973 2000 4000 8972 8973 16384 32768 | awk -v m="$max" '$1 <= m'
    printf '%s\n' $((max - 1)) "$max"
    awk -v m="$max" 'BEGIN { srand(m); for (i = 0; i < 10; i++) print 8 + int(rand() * (m - 8)) }'
  } | sort -un | paste -sd, -
}

_tun_stat() { kpx_in dev cat "/sys/class/net/tun0/statistics/$1"; }

mtu_tcp_download() { # mtu_tcp_download MTU
  local mtu=$1 file=$KPX_WORK/out/mtu-$1.bin bytes0 packets0 bytes1 packets1 sha average
  bytes0=$(_tun_stat tx_bytes)
  packets0=$(_tun_stat tx_packets)
  kpx_in dev curl -sS --max-time 60 -o "$file" "http://$KPX_SERVER/big.bin" 2>"$KPX_WORK/mtu-curl.err"
  bytes1=$(_tun_stat tx_bytes)
  packets1=$(_tun_stat tx_packets)
  sha=$(sha256sum "$file" 2>/dev/null | cut -d' ' -f1)
  rm -f "$file"
  average=$(((bytes1 - bytes0) / (packets1 - packets0 > 0 ? packets1 - packets0 : 1)))
  _mtu_detail="$((packets1 - packets0)) packets read by the loop, $average bytes on average, sha256 $([ "$sha" = "$KPX_BIG_SHA" ] && echo matches || echo DIFFERS)"
  [ "$sha" = "$KPX_BIG_SHA" ] && { [ "$mtu" -le 1500 ] || [ "$average" -gt 1500 ]; }
}

kpx_mtu_scenarios() {
  local kit="$KPX_ROOT/tests/e2e/netkit.py" mtu line status sizes cells
  kpx_spawn size-server inet "$KPX_PYTHON" "$kit" udp-size-server "$KPX_SERVER" "$KPX_SIZE_PORT"
  kpx_spawn size-server6 inet "$KPX_PYTHON" "$kit" udp-size-server "$KPX_SERVER6" "$KPX_SIZE_PORT"
  { kpx_wait 15 kpx_listening inet udp "$KPX_SIZE_PORT" &&
    kpx_wait 15 _kpx_listening6 udp "$KPX_SIZE_PORT"; } || kpx_die "the size servers did not start"
  kpx_pull_counters >/dev/null
  for mtu in "${KPX_MTUS[@]}"; do
    kpx_in dev ip link set tun0 mtu "$mtu"
    # The path MTU that the last step's datagrams taught the app's kernel ("fragmentation
    # needed" comes back through the tunnel, as it would over the uplink) is forgotten: each
    # step starts as a fresh network.
    kpx_in dev sysctl -qw net.ipv4.route.flush=1 net.ipv6.route.flush=1
    _mtu_detail=""
    mtu_tcp_download "$mtu"
    result "tcp download at MTU $mtu" $? "$_mtu_detail"

    line=$(kpx_in dev "$KPX_PYTHON" "$kit" udp-echo "$KPX_SERVER" "$KPX_ECHO_PORT" \
      --sizes "$(_mtu_sizes "$mtu")" --flows 2 --window 4 --seed "$mtu" 2>&1)
    status=$?
    result "udp exchange at MTU $mtu" $status "${line#udp echo: }"

    sizes=1473,1972,1973,2000,9000,32768,65000
    [ "$mtu" -eq 65535 ] && sizes=$sizes,65028,65029,65506,65507
    line=$(kpx_in dev "$KPX_PYTHON" "$kit" udp-ask "$KPX_SERVER" "$KPX_SIZE_PORT" "$sizes" 2>&1)
    status=$?
    result "udp answers at MTU $mtu" $status "${line#udp ask: }"

    line=$(kpx_in dev "$KPX_PYTHON" "$kit" udp-echo "$KPX_SERVER6" "$KPX_ECHO_PORT" \
      --sizes "$(_mtu_sizes "$mtu" 48)" --flows 2 --window 4 --seed "$mtu" 2>&1)
    status=$?
    result "udp6 exchange at MTU $mtu" $status "${line#udp echo: }"

    sizes=1453,1972,1973,2000,9000,32768,65000
    [ "$mtu" -eq 65535 ] && sizes=$sizes,65486,65487
    line=$(kpx_in dev "$KPX_PYTHON" "$kit" udp-ask "$KPX_SERVER6" "$KPX_SIZE_PORT" "$sizes" 2>&1)
    status=$?
    result "udp6 answers at MTU $mtu" $status "${line#udp ask: }"

    # Above the uplink's MTU the first datagram with DF that does not fit is refused by the
    # relay's socket (EMSGSIZE) and comes back to the app as "fragmentation needed"; nothing
    # else may be counted.
    cells=$(kpx_pull_counters | grep -v -e '^ERR_UDP_SENDTO\[90\] = ' -e '^ERR_ICMP_ERROR_RELAYED\[3\] = ' |
      paste -sd, -)
    result "counters at MTU $mtu" "$([ -z "$cells" ] && echo 0 || echo 1)" "${cells:-all zero but refusals by the path}"
  done
  kpx_in dev ip link set tun0 mtu 1500
  kpx_stop_server size-server
  kpx_stop_server size-server6
}
