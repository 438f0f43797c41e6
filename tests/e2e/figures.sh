# shellcheck shell=bash
# Per-flow figures end to end, sourced by run.sh, which calls kpx_figures_scenarios with the
# host up, last: its first pull takes what the earlier scenarios left (and counts the ended
# flows that overflowed meanwhile, which nobody pulled). Each exchange is made from a port or
# to an address of its own (ports above the kernel's ephemeral range, which the load before
# may have left in TIME_WAIT), and the flow that the host's pull reports for it ("figure #K PROTO APP -> DST out
# P/B in P/B END #SERIAL") is matched with what the exchange sent and received:
#
#   figures of a download       curl of big.bin from port 61100: a TCP flow to
#                               198.51.100.7:80 whose bytes to the application, less 40 to
#                               60 bytes of headers per packet, hold the file and its HTTP
#                               header; ended by its FINs, in one pull only
#   figures of UDP echoes       1000 datagrams of 100 bytes from port 61101 to the echo
#                               server: 1000 packets and 128,000 bytes each way, exactly
#   figures of a redirected     one query to 9.9.9.9:53, which the relay sends to the host's
#   DNS query                   DNS service: a UDP flow to 9.9.9.9:53, one packet each way
#   figures of pings            ping -c 5 9.9.9.9 (56 bytes of data): an echo flow, 5
#                               packets and 420 bytes each way; ended idle once its timeout
#                               has passed, in one pull only, with the same figures
#   figures dropped none        ERR_FLOW_FIGURES_DROPPED not counted

# Pulls the figures through the host and leaves that pull's flows in KPX_FIGURES, one line
# a flow (not in a subshell: the host's acks are counted).
kpx_pull_figures() {
  local n
  n=$(($(grep -c '^host: figures #' "$KPX_WORK/host.out") + 1))
  KPX_FIGURES=""
  kpx_host_do figures || return 1
  KPX_FIGURES=$(sed -n "s/^host: figure #$n //p" "$KPX_WORK/host.out")
  _figures_all+="$KPX_FIGURES"$'\n'
}

# The flows of the last pull with this protocol, application (ADDR:PORT, or ADDR: for any
# port) and destination: _figures_of PROTO APP DST
_figures_of() {
  printf '%s\n' "$KPX_FIGURES" | awk -v p="$1" -v a="$2" -v d="$3" \
    '$1 == p && (a ~ /:$/ ? index($2, a) == 1 : $2 == a) && $4 == d'
}

# "out P/B in P/B END" of a flow line.
_figures_counts() { awk '{ print "out", $6, "in", $8, $9 }'; }

# Pulls until a pull, the last one first, holds an ended flow of PROTO APP DST (at most
# SECONDS), leaving its line in KPX_ENDED: _figures_until_ended SECONDS PROTO APP DST
_figures_until_ended() {
  local end=$((SECONDS + $1))
  while true; do
    KPX_ENDED=$(_figures_of "$2" "$3" "$4" | awk '$9 != "live"')
    [ -n "$KPX_ENDED" ] && return 0
    [ $SECONDS -le $end ] || return 1
    sleep 0.5
    kpx_pull_figures || return 1
  done
}

kpx_figures_scenarios() {
  local kit="$KPX_ROOT/tests/e2e/netkit.py" app=$KPX_TUN_ADDR server=$KPX_SERVER
  local stats bytes in_bytes in_packets tcp udp dns ping ping_line ended serial times cells line
  _figures_all=""
  kpx_pull_figures >/dev/null
  kpx_pull_counters >/dev/null

  stats=$(kpx_in dev curl -sS --max-time 60 --local-port 61100 -o /dev/null \
    -w '%{size_download}' "http://$server/big.bin" 2>&1)
  bytes=${stats:-0}
  [[ $bytes =~ ^[0-9]+$ ]] || bytes=0
  line=$(kpx_in dev "$KPX_PYTHON" "$kit" udp-exchange "$server" "$KPX_ECHO_PORT" \
    --local-port 61101 --count 1000 --size 100 2>&1)
  kpx_in dev dig +short +time=2 +tries=1 -b "$app#61102" @9.9.9.9 "$KPX_DNS_NAME" A >/dev/null 2>&1
  ping_line=$(kpx_ping 5 9.9.9.9)
  kpx_pull_figures

  udp=$(_figures_of udp "$app:61101" "$server:$KPX_ECHO_PORT" | _figures_counts)
  check "figures of UDP echoes" "${line#udp exchange: }; the pull: ${udp:-no flow}" \
    test "$udp" = "out 1000/128000 in 1000/128000 live"
  dns=$(_figures_of udp "$app:61102" "9.9.9.9:53")
  check "figures of a redirected DNS query" "${dns:-no flow to 9.9.9.9:53 from port 61102}" \
    test -n "$dns" -a "$(printf '%s\n' "$dns" | awk '{ split($6, o, "/"); split($8, i, "/"); print o[1], i[1] }')" = "1 1"
  ping=$(_figures_of icmp "$app:" "9.9.9.9:0" | _figures_counts)
  check "figures of pings" "$ping_line; the pull: ${ping:-no echo flow}" \
    test "$ping" = "out 5/420 in 5/420 live"

  # The download's connection ends by its FINs when curl and the proxy have closed it.
  _figures_until_ended 10 tcp "$app:61100" "$server:80"
  tcp=$KPX_ENDED
  in_bytes=$(printf '%s\n' "$tcp" | awk '{ split($8, i, "/"); print i[2] + 0 }')
  in_packets=$(printf '%s\n' "$tcp" | awk '{ split($8, i, "/"); print i[1] + 0 }')
  serial=$(printf '%s\n' "$tcp" | awk '{ print $10 }')
  times=$(printf '%s' "$_figures_all" | grep -c -- "^tcp $app:61100 -> $server:80 .* fin $serial$")
  check "figures of a download" \
    "curl got $bytes bytes; ${tcp:-no ended flow}; its ended record in $times pull(s)" \
    test -n "$tcp" -a "$bytes" = "$KPX_BIG_BYTES" -a $((in_bytes - 40 * in_packets)) -ge "$bytes" \
    -a $((in_bytes - 60 * in_packets)) -le $((bytes + 1000)) -a "$times" -eq 1 \
    -a "$(printf '%s\n' "$tcp" | awk '{ print $9 }')" = fin

  # The echo flow closes at its short timeout (10 s) with the figures it had.
  _figures_until_ended 20 icmp "$app:" "9.9.9.9:0"
  ended=$(printf '%s\n' "$KPX_ENDED" | _figures_counts)
  serial=$(printf '%s\n' "$KPX_ENDED" | awk '{ print $10 }')
  kpx_pull_figures
  times=$(printf '%s' "$_figures_all" | grep -c -- "^icmp $app:[0-9]* -> 9.9.9.9:0 .* idle $serial$")
  check "figures of pings, ended" "${KPX_ENDED:-not ended}; in $times pull(s)" \
    test "$ended" = "out 5/420 in 5/420 idle" -a "$times" -eq 1

  cells=$(kpx_pull_counters | grep ERR_FLOW_FIGURES_DROPPED | paste -sd, -)
  check "figures dropped none" "${cells:-nothing counted}" test -z "$cells"
}
