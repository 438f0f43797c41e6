#!/usr/bin/env bash
# test-jvm-sanitize.sh [BUILD_DIR]: libkpx.so built with ASan and UBSan (default build
# directory build-jvm-asan), loaded into real JVMs: first a control, then the JVM tests
# (ctest label jvm; no root needed), then, as root, the end-to-end run (tests/e2e/run.sh,
# which honours KPX_SOAK). The JVM is not instrumented, so the sanitizer runtimes are
# preloaded into it (kpx_sanitizer_env in tests/e2e/lib.sh), with SIGSEGV left to the JVM
# and LeakSanitizer off (it cannot run inside the JVM; the leak checks of the end-to-end
# run and the native unit tests under LeakSanitizer stand for it). The first report ends
# the VM; any report file fails the stage.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=tests/e2e/lib.sh
source tests/e2e/lib.sh
# shellcheck source=scripts/jvm-lib.sh
source scripts/jvm-lib.sh
dir=${1:-build-jvm-asan}
kpx_jvm_build "$dir" -DKPX_SANITIZE=address,undefined || exit 1
dir=$(cd "$dir" && pwd)
logs=$(mktemp -d "${TMPDIR:-/tmp}/kpx-jvm-sanitize.XXXXXX")
trap 'rm -rf "$logs"' EXIT
failed=0

# The control: a read past a heap block in a sanitized native must be reported from
# inside the JVM, or the runs below would prove nothing.
mkdir -p "$logs/control"
mapfile -t san_env < <(kpx_sanitizer_env "$dir" "$logs/control")
(env "${san_env[@]}" java -Djava.library.path="$dir/tests/host" \
  -cp "$dir/java/kpx.jar:$dir/java/kpx-tests.jar" com.kestrin.kpx.SanitizerControl
  exit $?) \
  >"$logs/control.out" 2>&1
status=$?
if [ "$status" -ne 0 ] && grep -qs 'heap-buffer-overflow' "$logs"/control/asan.*; then
  echo "control: the JVM ended (exit $status) with a heap-buffer-overflow report, as intended:"
  echo "  SanitizerControl reads past a heap block on purpose, so the sanitizer works in the JVM"
else
  echo "control FAILED: exit $status, no heap-buffer-overflow report from the read past a heap"
  echo "  block that SanitizerControl makes on purpose: the runs below would prove nothing"
  cat "$logs/control.out"
  failed=1
fi

kpx_jvm_run "$dir" "$logs" || failed=1
exit "$failed"
