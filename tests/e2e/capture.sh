# shellcheck shell=bash
# The packet capture end to end, sourced by run.sh, which passes each result to its check. A
# host of its own, started with --capture FILE, captures from its start to its stop while
# curl fetches a page, a UDP exchange is echoed and ping is answered, each over IPv4 and IPv6.
# tcpdump (Debian's, scripts/deps.sh) then reads the file:
#
#   capture: the file       tcpdump reads it whole, without a complaint, and it holds the
#                           bytes the host was told were written
#   capture: TCP            the connections' segments both ways with the applications' real
#                           addresses, the SYN and the server's SYN-ACK of each family; nothing
#                           of the redirect (203.0.113.37, 2001:db8:6b70::25, port 1337)
#   capture: UDP            the exchange's datagrams both ways, each family
#   capture: ping           echo requests and replies, each family
#   capture: counters       nothing counted (no drop, no failed write)

KPX_CAPTURE_BUDGET=$((64 << 20))

# The lines of the capture that match an extended regular expression: _capture_lines REGEX
_capture_lines() { grep -E -- "$1" "$KPX_WORK/capture.txt"; }
_capture_count() { _capture_lines "$1" | wc -l; }

# kpx_capture_scenario BUILD
kpx_capture_scenario() {
  local build=$1 file=$KPX_WORK/capture.pcap kit="$KPX_ROOT/tests/e2e/netkit.py" got
  local a4=$KPX_TUN_ADDR a6=$KPX_TUN_ADDR6 s4=$KPX_SERVER s6=$KPX_SERVER6
  [ ! -e "$KPX_WORK/host.out" ] || mv "$KPX_WORK/host.out" "$KPX_WORK/host-before-capture.out"
  [ ! -e "$KPX_WORK/kpx.log" ] || mv "$KPX_WORK/kpx.log" "$KPX_WORK/kpx-before-capture.log"
  if ! kpx_start_host "$build" --capture "$file" --capture-budget "$KPX_CAPTURE_BUDGET"; then
    result "capture: host" 1 "the host with --capture did not start"
    return
  fi
  local traffic=0
  kpx_in dev curl -sS --max-time 10 -o /dev/null "http://$s4/small/3.txt" || traffic=1
  kpx_in dev curl -6 -sS --max-time 10 -o /dev/null "http://[$s6]/small/4.txt" || traffic=1
  kpx_in dev "$KPX_PYTHON" "$kit" udp-echo "$s4" "$KPX_ECHO_PORT" --count 5 --flows 1 \
    --max-size 300 --seed 1 >/dev/null 2>&1 || traffic=1
  kpx_in dev "$KPX_PYTHON" "$kit" udp-echo "$s6" "$KPX_ECHO_PORT" --count 5 --flows 1 \
    --max-size 300 --seed 2 >/dev/null 2>&1 || traffic=1
  kpx_ping 3 >/dev/null || traffic=1
  kpx_ping 3 "$s6" >/dev/null || traffic=1
  local cells
  cells=$(kpx_pull_counters | paste -sd, -)
  kpx_stop_host
  local status=$? reported size
  reported=$(kpx_report '^capture: [0-9]+ bytes written to ' | sed -n 's/^capture: \([0-9]*\) .*/\1/p')
  size=$(stat -c %s "$file" 2>/dev/null || echo 0)
  tcpdump -n -r "$file" >"$KPX_WORK/capture.txt" 2>"$KPX_WORK/capture.err"
  local read_status=$? complaints
  complaints=$(grep -v '^reading from file' "$KPX_WORK/capture.err" | head -n 3 | paste -sd';' -)
  check "capture: the file" \
    "host exit $status, traffic ok $([ "$traffic" = 0 ] && echo yes || echo NO); $size bytes (the host was told ${reported:-nothing}), $(wc -l <"$KPX_WORK/capture.txt") packets read by tcpdump, exit $read_status${complaints:+: $complaints}" \
    test "$status" -eq 0 -a "$traffic" -eq 0 -a "$read_status" -eq 0 -a -z "$complaints" \
    -a "${reported:-x}" = "$size" -a "$size" -gt 24

  local syn syn_ack syn6 syn_ack6 redirect
  syn=$(_capture_count "^[0-9:.]+ IP $a4\.[0-9]+ > $s4\.80: Flags \[S\]")
  syn_ack=$(_capture_count "^[0-9:.]+ IP $s4\.80 > $a4\.[0-9]+: Flags \[S\.\]")
  syn6=$(_capture_count "^[0-9:.]+ IP6 $a6\.[0-9]+ > $s6\.80: Flags \[S\]")
  syn_ack6=$(_capture_count "^[0-9:.]+ IP6 $s6\.80 > $a6\.[0-9]+: Flags \[S\.\]")
  redirect=$(_capture_count '203\.0\.113\.37|2001:db8:6b70::25|\.1337[ :]')
  got="IPv4: $syn SYN, $syn_ack SYN-ACK, $(_capture_count "IP ($a4\.[0-9]+ > $s4\.80|$s4\.80 > $a4\.[0-9]+): ") segments; IPv6: $syn6 SYN, $syn_ack6 SYN-ACK, $(_capture_count "IP6 ($a6\.[0-9]+ > $s6\.80|$s6\.80 > $a6\.[0-9]+): ") segments; $redirect lines with the redirect's addresses or the proxy's port"
  check "capture: TCP with the real addresses" "$got" \
    test "$syn" -ge 1 -a "$syn_ack" -ge 1 -a "$syn6" -ge 1 -a "$syn_ack6" -ge 1 -a "$redirect" -eq 0

  local out4 back4 out6 back6
  out4=$(_capture_count "IP $a4\.[0-9]+ > $s4\.$KPX_ECHO_PORT: ")
  back4=$(_capture_count "IP $s4\.$KPX_ECHO_PORT > $a4\.[0-9]+: ")
  out6=$(_capture_count "IP6 $a6\.[0-9]+ > $s6\.$KPX_ECHO_PORT: ")
  back6=$(_capture_count "IP6 $s6\.$KPX_ECHO_PORT > $a6\.[0-9]+: ")
  check "capture: UDP both ways" \
    "to and from $s4:$KPX_ECHO_PORT $out4 and $back4 datagrams, [$s6]:$KPX_ECHO_PORT $out6 and $back6" \
    test "$out4" -ge 5 -a "$back4" -ge 5 -a "$out6" -ge 5 -a "$back6" -ge 5

  local req rep req6 rep6
  req=$(_capture_count "IP $a4 > $s4: ICMP echo request")
  rep=$(_capture_count "IP $s4 > $a4: ICMP echo reply")
  req6=$(_capture_count "IP6 $a6 > $s6: ICMP6, echo request")
  rep6=$(_capture_count "IP6 $s6 > $a6: ICMP6, echo reply")
  check "capture: ping both ways" \
    "$req requests and $rep replies to and from $s4, $req6 and $rep6 from $s6" \
    test "$req" -ge 3 -a "$rep" -ge 3 -a "$req6" -ge 3 -a "$rep6" -ge 3

  local last stop_cells
  last=$(grep -c '^host: counters #' "$KPX_WORK/host.out")
  stop_cells=$(kpx_report "^counter #$last " | sed "s/^counter #$last //" | paste -sd, -)
  check "capture: counters" "during the traffic: ${cells:-all zero}; at the stop: ${stop_cells:-all zero}" \
    test -z "$cells" -a -z "$stop_cells"
}
