#!/usr/bin/env bash
# Builds everything and runs every test: the native unit tests (gcc, then ASan+UBSan, then TSan),
# the JVM tests, the armhf and aarch64 builds under qemu, the fuzz targets for a bounded time, the
# end-to-end tests on real TUN devices (these need root), and the JVM tests and the
# end-to-end run once more with libkpx.so built with ASan+UBSan, and again with libkpx.so
# built the Android way against Android's jni.h and liblog. KPX_SOAK=1 (CI sets it)
# makes the end-to-end load the full one: 10,000 TCP connections, 100,000 UDP datagrams.
# Ends with "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
./scripts/deps.sh || { echo "could not install the build dependencies"; exit 1; }

passed=0
failed=0
failures=()
stage() {
  local name=$1
  shift
  echo "=== ${name}"
  local start=$SECONDS
  if "$@"; then
    passed=$((passed + 1))
    echo "=== ${name}: ok ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1))
    failures+=("${name}")
    echo "=== ${name}: FAILED ($((SECONDS - start)) s)"
  fi
}

stage "native" ./scripts/test-native.sh build
stage "native-asan-ubsan" ./scripts/test-native.sh build-asan address,undefined
stage "native-tsan" ./scripts/test-native.sh build-tsan thread
[ -x scripts/test-armhf.sh ] && stage "armhf-qemu" ./scripts/test-armhf.sh
[ -x scripts/test-aarch64.sh ] && stage "aarch64-qemu" ./scripts/test-aarch64.sh
[ -x scripts/test-fuzz.sh ] && stage "fuzz" ./scripts/test-fuzz.sh
if [ -x tests/e2e/run.sh ]; then
  if [ "$(id -u)" -eq 0 ]; then
    stage "end-to-end" tests/e2e/run.sh build
  else
    echo "=== end-to-end: skipped (needs root for network namespaces and TUN devices)"
  fi
fi
# libkpx.so with ASan+UBSan inside real JVMs: the JVM tests, and as root the end-to-end run.
[ -x scripts/test-jvm-sanitize.sh ] && stage "jvm-asan-ubsan" ./scripts/test-jvm-sanitize.sh build-jvm-asan
# libkpx.so built the Android way (x86-64 and armhf): the JVM tests, the end-to-end run as root.
[ -x scripts/test-android-api.sh ] && stage "android-api" ./scripts/test-android-api.sh build-android

[ ${#failures[@]} -eq 0 ] || echo "failed stages: ${failures[*]}"
echo "stages: ${passed} passed, ${failed} failed"
[ "${failed}" -eq 0 ]
