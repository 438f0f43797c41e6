# shellcheck shell=bash
# The hostile flood of the end-to-end run, sourced by run.sh, which passes each result to its
# check. In a host of its own whose JVM is held to 1024 descriptors (prlimit, before the
# relay's first flow, so its table takes a quarter of them: 256 flows), another app sends
# FLOOD_DATAGRAMS datagrams to as many ports of the internet namespace's server in about two
# seconds, as a port scan or a peer-to-peer client does, while a TCP download runs through
# the proxy. The download must arrive whole, the host's descriptors must stay below the
# limit, the relay must never run out of sockets (only evict), and a new UDP flow and a new
# TCP connection must work within seconds of the flood's end.

FLOOD_DATAGRAMS=20000
FLOOD_SECONDS=2
FLOOD_FD_LIMIT=1024

# The number of descriptors that the process holds now.
_flood_fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# kpx_flood_scenario BUILD
kpx_flood_scenario() {
  local build=$1 out=$KPX_WORK/out url="http://$KPX_SERVER" limits flood status started
  local sampler_pid curl_pid peak size sha cells evicted no_socket echo_line echo_ok fresh
  mv "$KPX_WORK/host.out" "$KPX_WORK/host-leaks.out"
  mv "$KPX_WORK/kpx.log" "$KPX_WORK/kpx-leaks.log"
  if ! kpx_start_host "$build"; then
    result "flood: host" 1 "the host of the flood did not start"
    return
  fi
  prlimit --pid "$KPX_HOST_PID" --nofile="$FLOOD_FD_LIMIT:$FLOOD_FD_LIMIT"
  limits=$(prlimit --pid "$KPX_HOST_PID" --nofile --noheadings --output SOFT,HARD | xargs)
  kpx_pull_counters >/dev/null

  rm -f "$out/flood-big.bin"
  # About 6 s at 8 MiB/s: the flood falls inside the download.
  kpx_in dev curl -sS --max-time 60 --limit-rate 8M -o "$out/flood-big.bin" "$url/big.bin" \
    2>"$KPX_WORK/flood-curl.err" &
  curl_pid=$!
  kpx_wait 10 test -s "$out/flood-big.bin"
  started=$?

  # The host's descriptors, sampled every 20 ms while the flood lasts (at most 30 s).
  (
    peak=0
    for ((n = 0; n < 1500; n++)); do
      [ -e "$KPX_WORK/flood-done" ] && break
      c=$(_flood_fds "$KPX_HOST_PID")
      [ "$c" -gt "$peak" ] && peak=$c && echo "$peak" >"$KPX_WORK/flood-peak"
      sleep 0.02
    done
  ) &
  sampler_pid=$!
  rm -f "$KPX_WORK/flood-done"
  flood=$(kpx_in dev "$KPX_PYTHON" "$KPX_ROOT/tests/e2e/netkit.py" udp-flood "$KPX_SERVER" \
    "$FLOOD_DATAGRAMS" --first-port 20000 --seconds "$FLOOD_SECONDS" 2>&1)
  status=$?
  local flood_end=$SECONDS

  # A new flow works within seconds: an echo of 20 datagrams over 2 fresh flows.
  echo_ok=1
  local tries=0
  while [ $((SECONDS - flood_end)) -lt 10 ]; do
    tries=$((tries + 1))
    echo_line=$(kpx_in dev "$KPX_PYTHON" "$KPX_ROOT/tests/e2e/netkit.py" udp-echo "$KPX_SERVER" \
      "$KPX_ECHO_PORT" --count 20 --flows 2 --max-size 200 --seed "$tries" --timeout 5 2>&1) &&
      echo_ok=0 && break
  done
  local echo_after=$((SECONDS - flood_end))
  fresh=$(kpx_in dev curl -sS --max-time 10 "$url/small/3.txt" 2>&1 | cmp -s - "$KPX_WORK/www/small/3.txt" && echo ok)

  wait "$curl_pid"
  touch "$KPX_WORK/flood-done"
  wait "$sampler_pid"
  peak=$(cat "$KPX_WORK/flood-peak" 2>/dev/null || echo 0)
  size=$(stat -c %s "$out/flood-big.bin" 2>/dev/null || echo 0)
  sha=$(sha256sum "$out/flood-big.bin" 2>/dev/null | cut -d' ' -f1)
  rm -f "$out/flood-big.bin"

  cells=$(kpx_pull_counters)
  evicted=$(printf '%s\n' "$cells" | sed -n 's/^ERR_UDP_FLOW_EVICTED\[0\] = //p')
  no_socket=$(printf '%s\n' "$cells" | grep -E '^ERR_UDP_(SOCKET|FLOW_ALLOC)\[' | paste -sd, -)
  check "flood: $FLOOD_DATAGRAMS flows in ${FLOOD_SECONDS} s under $FLOOD_FD_LIMIT descriptors" \
    "${flood#udp flood: }; host limit $limits; ${evicted:-0} flows evicted, never out of sockets${no_socket:+ ($no_socket)}; the host's descriptors peaked at $peak" \
    test "$status" -eq 0 -a "$limits" = "$FLOOD_FD_LIMIT $FLOOD_FD_LIMIT" -a "${evicted:-0}" -gt 0 \
    -a -z "$no_socket" -a "$peak" -gt 0 -a "$peak" -lt "$FLOOD_FD_LIMIT"
  check "flood: TCP download through the proxy unharmed" \
    "$size of $KPX_BIG_BYTES bytes at 8 MiB/s across the flood, sha256 $([ "$sha" = "$KPX_BIG_SHA" ] && echo matches || echo DIFFERS)$(head -c 200 "$KPX_WORK/flood-curl.err")" \
    test "$started" -eq 0 -a "$sha" = "$KPX_BIG_SHA"
  check "flood: new flows and connections work at once" \
    "UDP echo over 2 new flows ${echo_line#udp echo: } ${echo_after} s after the flood (try $tries); a new TCP connection: ${fresh:-FAILED}" \
    test "$echo_ok" -eq 0 -a "$fresh" = ok

  kpx_stop_host
  status=$?
  local warnings
  warnings=$(kpx_jni_warnings | head -n 3 | paste -sd';' -)
  check "flood: its host stops" "exit $status; JNI warnings: ${warnings:-none}" \
    test "$status" -eq 0 -a -z "$(kpx_jni_warnings)"
}
