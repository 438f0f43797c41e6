# shellcheck shell=bash
# Faults and hostile local input with the real host, sourced by run.sh, which calls
# kpx_fault_scenarios once its own scenarios have run (the host up, the counters just
# pulled). Each fault is one scenario with its expected outcome, passed to run.sh's check:
#
#   the host's DNS service gone   each query meets a closed port (the kernel counts it as
#                                 UDP NoPorts); its port unreachable comes back on the
#                                 relay's flow socket and is relayed to dig from 9.9.9.9,
#                                 where dig sent the query (ERR_ICMP_ERROR_RELAYED, detail
#                                 3): dig reports "connection refused" for both of its
#                                 tries and ends with exit 9; both loops keep running, and
#                                 dig is answered again once the service is back
#   the proxy gone mid-transfer   the reset connection's curl fails at once (exit 56),
#                                 what it got is a prefix of the file, a download beside
#                                 it ends whole; with the proxy closed a new connection is
#                                 refused at once (exit 7) while UDP and DNS go on, and a
#                                 new download works once the proxy is back; nothing counted
#   a local client claiming the   it cannot send from that address without privileges;
#   redirect address              as root it can, but the proxy's answer goes into the
#                                 tunnel, is counted as ERR_TCP_UNKNOWN_FLOW and dropped:
#                                 no connection is made
#   a datagram in fragments       reassembled in the TUN loop: datagrams of 20,000 bytes and
#                                 of the largest, 65,507, that leave the application in
#                                 fragments at MTU 1500 (14 and 45) go out whole and their
#                                 answers come back whole; nothing counted
#   an IPv6 datagram in fragments the same over IPv6 to [2001:db8:5::7]: datagrams of 20,000
#                                 bytes and of 65,487, the most a packet buffer holds (14
#                                 and 46 fragments, each behind a Fragment header)
#   a protection that throws      the library takes the exception as a refusal and clears
#                                 it: ERR_UDP_PROTECT counted once, nothing sent, the relay
#                                 goes on (new flows work), and -Xcheck:jni has nothing
#                                 to say
#   another app at the control    a process of another user sends EXIT, FLUSH and an
#   port                          empty datagram to 172.21.39.91:1338 and tries to bind
#                                 it: all are counted and dropped, the bind fails, the relay runs
#                                 on; with the relay stopped by the host and the TUN loop
#                                 running, it binds the port and receives none of six
#                                 tunnelled datagrams (DNS queries among them), which the
#                                 TUN loop counts as refused; the relay started again
#                                 carries UDP as before

_fault_kit() { kpx_in dev "$KPX_PYTHON" "$KPX_ROOT/tests/e2e/netkit.py" "$@"; }

fault_dns_gone() {
  local status cells noports alive answer refused
  kpx_stop_server dns-host
  kpx_pull_counters >/dev/null
  kpx_kernel_mark dns
  refused=$(kpx_in dev dig +short +time=1 +tries=2 @9.9.9.9 "$KPX_DNS_NAME" A 2>&1)
  status=$?
  refused=$(printf '%s\n' "$refused" | grep -c '^;; communications error to 9\.9\.9\.9#53: connection refused$')
  cells=$(kpx_pull_counters | paste -sd, -)
  noports=$(kpx_kernel_since dns | sed -n 's/^dev:udp\.NoPorts=//p')
  kpx_loops_running
  alive=$?
  kpx_start_host_dns
  answer=$(kpx_in dev dig +short +time=2 +tries=2 @9.9.9.9 "$KPX_DNS_NAME" A 2>&1)
  check "fault: DNS service gone" \
    "dig exit $status after 2 tries, $refused of them refused; counted by the library: ${cells:-nothing}; by the kernel: ${noports:-0} datagrams to a closed port; ${KPX_STATUS#status: }; service back: dig -> $answer" \
    test "$status" -eq 9 -a "$refused" -eq 2 -a "$cells" = "ERR_ICMP_ERROR_RELAYED[3] = 2" \
    -a "${noports:-0}" -eq 2 -a "$alive" -eq 0 \
    -a "$answer" = "$KPX_SERVER"
}

# Whether the proxy has relayed a connection from each of these application ports (from
# any port: "any") since the report had LINES lines: _fault_relayed LINES PORT... The
# application's port is the one getOriginalPort gave, whatever port the proxy saw.
_fault_relayed() {
  local since=$1 port pattern
  shift
  for port in "$@"; do
    pattern=$port
    [ "$port" = any ] && pattern='[0-9]*'
    tail -n +"$((since + 1))" "$KPX_WORK/host.out" |
      grep -qE "^host: proxy: conn [0-9]* from 203\.0\.113\.37:[0-9]+ .*getOriginalPort\([0-9]+\) = $pattern\)$" ||
      return 1
  done
}

# A slow download of mid.bin (the server sends it at about 1 MiB/s) in the background from
# a fixed source port (0: any); its exit status goes to OUT.status: _fault_download OUT PORT
_fault_download() {
  local port=()
  [ "$2" != 0 ] && port=(--local-port "$2")
  (
    kpx_in dev curl -sS --max-time 30 "${port[@]}" -o "$1" \
      "http://$KPX_SERVER/slow/mid.bin" 2>"$1.err"
    echo $? >"$1.status"
  ) &
}

# Waits for the download of OUT to end and prints its exit status: _fault_status OUT
_fault_status() {
  kpx_wait 40 test -s "$1.status"
  cat "$1.status" 2>/dev/null || echo none
}

# Whether FILE holds a proper prefix of mid.bin: _fault_prefix FILE
_fault_prefix() {
  local size
  size=$(stat -c %s "$1" 2>/dev/null) || return 1
  [ "$size" -lt "$(stat -c %s "$KPX_WORK/www/mid.bin")" ] &&
    cmp -s -n "$size" "$1" "$KPX_WORK/www/mid.bin"
}

fault_proxy_gone() {
  local out=$KPX_WORK/out/fault mid=$KPX_WORK/www/mid.bin since start cut whole ok=0
  mkdir -p "$out"
  head -c $((4 << 20)) /dev/urandom >"$mid"
  kpx_pull_counters >/dev/null

  # Two slow downloads of 4 MiB at once; the proxy resets the first a second in. Their
  # ports lie above the ephemeral range, where no earlier connection of the run (the load
  # runs, in TIME_WAIT) can still hold them.
  since=$(wc -l <"$KPX_WORK/host.out")
  _fault_download "$out/cut.bin" 61000
  _fault_download "$out/whole.bin" 61001
  kpx_wait 10 _fault_relayed "$since" 61000 61001 && sleep 1
  start=$(date +%s%N)
  kpx_host_do "proxy-abort 61000"
  cut=$(_fault_status "$out/cut.bin")
  local cut_ms=$((($(date +%s%N) - start) / 1000000))
  whole=$(_fault_status "$out/whole.bin")
  [ "$cut" = 56 ] && _fault_prefix "$out/cut.bin" && [ "$whole" = 0 ] && cmp -s "$out/whole.bin" "$mid" || ok=1
  check "fault: proxy resets one connection mid-transfer" \
    "its curl exit $cut $cut_ms ms after the reset ($(head -c 80 "$out/cut.bin.err")), $(stat -c %s "$out/cut.bin" 2>/dev/null) bytes, $(_fault_prefix "$out/cut.bin" && echo "a prefix of the file" || echo "NOT a prefix"); the download beside it: exit $whole, $(cmp -s "$out/whole.bin" "$mid" && echo whole || echo DIFFERS)" \
    test "$ok" -eq 0

  # The whole proxy goes away under a download, and comes back.
  since=$(wc -l <"$KPX_WORK/host.out")
  _fault_download "$out/gone.bin" 0
  kpx_wait 10 _fault_relayed "$since" any && sleep 1
  kpx_host_do proxy-stop
  local gone refused refused_ms udp dns back cells alive
  gone=$(_fault_status "$out/gone.bin")
  start=$(date +%s%N)
  kpx_in dev curl -s --max-time 5 -o /dev/null "http://$KPX_SERVER/small/1.txt"
  refused=$?
  refused_ms=$((($(date +%s%N) - start) / 1000000))
  udp=$(_fault_kit udp-echo "$KPX_SERVER" "$KPX_ECHO_PORT" --count 200 --flows 2 --seed 7 2>&1)
  dns=$(kpx_in dev dig +short +time=2 +tries=2 @9.9.9.9 "$KPX_DNS_NAME" A 2>&1)
  kpx_host_do proxy-start
  kpx_in dev curl -s --max-time 10 -o "$out/back.txt" "http://$KPX_SERVER/small/2.txt"
  back=$(cmp -s "$out/back.txt" "$KPX_WORK/www/small/2.txt" && echo whole || echo DIFFERS)
  cells=$(kpx_pull_counters | paste -sd, -)
  kpx_loops_running
  alive=$?
  ok=0
  [ "$gone" = 56 ] && _fault_prefix "$out/gone.bin" && [ "$refused" = 7 ] &&
    [ "$refused_ms" -lt 2000 ] && [[ $udp == "udp echo: 200/200 echoed, 0 corrupted"* ]] &&
    [ "$dns" = "$KPX_SERVER" ] && [ "$back" = whole ] && [ -z "$cells" ] && [ "$alive" = 0 ] || ok=1
  check "fault: proxy gone and back" \
    "download under it: curl exit $gone, a prefix: $(_fault_prefix "$out/gone.bin" && echo yes || echo NO); while gone: new connection curl exit $refused in $refused_ms ms, ${udp%%,*}, dig -> $dns; back: download $back; counted: ${cells:-nothing}; ${KPX_STATUS#status: }" \
    test "$ok" -eq 0
}

fault_protect_throws() {
  local echo_status cells sent threw after alive warnings
  kpx_pull_counters >/dev/null
  kpx_kernel_mark protect
  kpx_host_do "protect-throw 1"
  _fault_kit udp-echo "$KPX_SERVER" "$KPX_ECHO_PORT" --count 1 --flows 1 --tries 1 >/dev/null 2>&1
  echo_status=$?
  cells=$(kpx_pull_counters | paste -sd, -)
  sent=$(kpx_kernel_since protect | sed -n 's/^inet:udp\.InDatagrams=//p')
  threw=$(kpx_report '^protect: fd=[0-9]+ throws' | wc -l)
  after=$(_fault_kit udp-echo "$KPX_SERVER" "$KPX_ECHO_PORT" --count 100 --flows 2 --seed 8 2>&1)
  kpx_loops_running
  alive=$?
  warnings=$(kpx_jni_warnings | head -n 3 | paste -sd';' -)
  check "fault: protection method throws" \
    "protect threw $threw time(s); the datagram: echo exit $echo_status, ${sent:-0} datagrams reached the internet; counted: ${cells:-nothing}; next flows: ${after%%,*}; ${KPX_STATUS#status: }; JNI warnings: ${warnings:-none}" \
    test "$threw" -eq 1 -a "$echo_status" -eq 1 -a -z "$sent" \
    -a -n "$(printf '%s' "$cells" | grep -xE 'ERR_UDP_PROTECT\[[0-9]+\] = 1')" \
    -a "$alive" -eq 0 -a -z "$warnings" \
    -a -n "$(printf '%s' "$after" | grep '^udp echo: 100/100 echoed, 0 corrupted')"
}

# A local client that claims the redirect address, to pass the proxy's check of the
# sender: without privileges it cannot send from it; with them (IP_TRANSPARENT, as root)
# the proxy's answer is routed into the tunnel, which has no entry for the port, so the
# handshake never completes and the proxy accepts nothing. The port lies below 1024, where
# neither the kernel's ephemeral ports nor the library's remapped ones are: no earlier
# connection of the run can have left an entry for it.
fault_redirect_address_claimed() {
  local plain plain_status root root_status cells accepted retries
  # The proxy's kernel would resend its unanswered SYN-ACK for a minute, each one counted
  # again; here it sends it once for each SYN.
  retries=$(kpx_in dev sysctl -n net.ipv4.tcp_synack_retries)
  kpx_in dev sysctl -qw net.ipv4.tcp_synack_retries=0
  kpx_pull_counters >/dev/null
  plain=$(_fault_kit tcp-connect "$KPX_TUN_ADDR" 1337 --bind 203.0.113.37:1000 2>&1)
  plain_status=$?
  root=$(_fault_kit tcp-connect "$KPX_TUN_ADDR" 1337 --bind 203.0.113.37:1000 --transparent \
    --timeout 2 2>&1)
  root_status=$?
  sleep 1.5 # until the half-open connection has expired
  kpx_in dev sysctl -qw net.ipv4.tcp_synack_retries="$retries"
  cells=$(kpx_pull_counters | paste -sd, -)
  accepted=$(kpx_report '^proxy: (conn [0-9]+|no destination for) .*203\.0\.113\.37:1000( |$)' | wc -l)
  check "refused: a local client claiming the redirect address" \
    "unprivileged: ${plain#tcp connect from }; as root: ${root#tcp connect from }; the proxy accepted $accepted; counted: ${cells:-nothing}" \
    test "$plain_status" -eq 1 -a "$root_status" -eq 1 -a "$accepted" -eq 0 \
    -a -n "$(printf '%s' "$plain" | grep 'Network is unreachable')" \
    -a -n "$(printf '%s' "$root" | grep 'timed out')" \
    -a -n "$(printf '%s' "$cells" | grep -xE 'ERR_TCP_UNKNOWN_FLOW\[0\] = [1-9][0-9]*')"
}

# A datagram larger than the tunnel's MTU leaves the application in fragments (over IPv4 14
# of them for 20,000 bytes at MTU 1500, 45 for the largest, 65,507; over IPv6 14 and 46 for
# 65,487); the TUN loop reassembles it and the relay sends it whole through the flow's
# socket: the echo server gets every byte and answers them, byte for byte, in one packet
# back through the tunnel (65,535 bytes for the largest, which the kernel takes above the
# MTU). KERNEL_KEY is the server's count of datagrams received whole.
fault_fragmented_datagram() { # fault_fragmented_datagram NAME SERVER SIZES KERNEL_KEY
  local cells line status mtu sent
  mtu=$(kpx_in dev cat /sys/class/net/tun0/mtu)
  kpx_pull_counters >/dev/null
  kpx_kernel_mark fragments
  line=$(_fault_kit udp-echo "$2" "$KPX_ECHO_PORT" --sizes "$3" --flows 1 --seed "$$" 2>&1)
  status=$?
  cells=$(kpx_pull_counters | paste -sd, -)
  sent=$(kpx_kernel_since fragments | sed -n "s/^inet:$4=//p")
  check "$1" \
    "datagrams of $(printf '%s' "$3" | tr ',' '\n' | sort -un | paste -sd/ -) bytes at MTU $mtu: ${line#udp echo: }; ${sent:-0} datagrams reached the server whole; counted: ${cells:-nothing}" \
    test "$status" -eq 0 -a -z "$cells" -a "$mtu" -eq 1500 \
    -a "${sent:-0}" -ge "$(printf '%s' "$3" | tr ',' '\n' | wc -l)"
}

# Runs netkit.py as another user in the applications' namespace, as another app would.
_fault_other_app() {
  kpx_in dev setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$KPX_PYTHON" "$KPX_ROOT/tests/e2e/netkit.py" "$@"
}

fault_other_app_at_control_port() {
  local bind cells alive echo_line stopped listen_out="$KPX_WORK/other-app.out"
  local stop_file="$KPX_WORK/other-app.stop" got refused after restarted ok=0
  kpx_pull_counters >/dev/null
  _fault_other_app udp-send "$KPX_TUN_ADDR" 1338 00
  _fault_other_app udp-send "$KPX_TUN_ADDR" 1338 01
  _fault_other_app udp-send "$KPX_TUN_ADDR" 1338 ""
  bind=$(_fault_other_app udp-listen "$KPX_TUN_ADDR" 1338 --max-seconds 0 2>&1)
  # The three datagrams are handled once a datagram through the tunnel has come back.
  echo_line=$(_fault_kit udp-echo "$KPX_SERVER" "$KPX_ECHO_PORT" --count 20 --flows 1 --seed 9 2>&1)
  cells=$(kpx_pull_counters | sort | paste -sd, -)
  kpx_loops_running
  alive=$?
  [ "$bind" = "bind: [Errno 98] Address already in use" ] &&
    [ "$cells" = "ERR_UDP_CTRL_FOREIGN_SENDER[0] = 2,ERR_UDP_CTRL_UNKNOWN[0] = 1" ] &&
    [ "$alive" -eq 0 ] && [[ $echo_line == "udp echo: 20/20 echoed, 0 corrupted"* ]] || ok=1
  check "refused: another app sends EXIT, FLUSH and an empty datagram, binds the control port" \
    "as uid 65534: bind -> ${bind#bind: }; counted: ${cells:-nothing}; ${KPX_STATUS#status: }; then ${echo_line%%,*}" \
    test "$ok" -eq 0

  # The host stops the relay alone; the other app takes the port meanwhile.
  ok=0
  kpx_host_do udp-stop
  stopped=$(kpx_report '^udp relay (stopped|did not stop)' | tail -n1)
  rm -f "$stop_file" "$listen_out"
  _fault_other_app udp-listen "$KPX_TUN_ADDR" 1338 --until "$stop_file" --max-seconds 30 \
    >"$listen_out" 2>&1 &
  local listener=$!
  kpx_wait 10 grep -qx bound "$listen_out"
  kpx_pull_counters >/dev/null
  local n
  for n in 1 2 3; do
    _fault_kit udp-send "$KPX_SERVER" "$KPX_ECHO_PORT" "6f746865720$n"
    # A DNS query for "test", A record.
    _fault_kit udp-send 9.9.9.9 53 "$(printf '%04x' "$n")0100000100000000000004746573740000010001"
  done
  # A download through the tunnel: the TUN loop has read past the six datagrams.
  kpx_in dev curl -s --max-time 10 -o /dev/null "http://$KPX_SERVER/small/3.txt"
  refused=$(kpx_pull_counters | paste -sd, -)
  touch "$stop_file"
  wait "$listener"
  got=$(grep '^received' "$listen_out")
  kpx_host_do udp-start
  restarted=$(kpx_report '^udp relay (running again|did not come up)' | tail -n1)
  after=$(_fault_kit udp-echo "$KPX_SERVER" "$KPX_ECHO_PORT" --count 50 --flows 2 --seed 10 2>&1)
  kpx_loops_running
  alive=$?
  [ "$stopped" = "udp relay stopped, tun loop running" ] && [ "$got" = "received 0" ] &&
    [ "$refused" = "ERR_TUN_UDP_SEND[111] = 6" ] && [ "$restarted" = "udp relay running again" ] &&
    [[ $after == "udp echo: 50/50 echoed, 0 corrupted"* ]] && [ "$alive" -eq 0 ] || ok=1
  check "refused: another app on the control port between relay runs" \
    "${stopped}; as uid 65534: $(head -n1 "$listen_out"), ${got:-nothing received}; the TUN loop counted: ${refused:-nothing}; ${restarted}: ${after%%,*}; ${KPX_STATUS#status: }" \
    test "$ok" -eq 0
}

kpx_fault_scenarios() {
  fault_fragmented_datagram "udp datagram in fragments" "$KPX_SERVER" \
    20000,20000,20000,65507,65507 'udp\.InDatagrams'
  fault_fragmented_datagram "udp6 datagram in fragments" "$KPX_SERVER6" \
    20000,20000,20000,65487,65487 'udp6\.InDatagrams'
  fault_redirect_address_claimed
  fault_dns_gone
  fault_proxy_gone
  fault_protect_throws
  fault_other_app_at_control_port
}
