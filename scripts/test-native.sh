#!/usr/bin/env bash
# test-native.sh BUILD_DIR [SANITIZERS]: configures, builds and runs ctest in BUILD_DIR.
# With sanitizers the JVM tests are left out (the JVM needs the runtime preloaded).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
san=${2:-}
jobs=$(nproc)
args=(-DKPX_SANITIZE="${san}")
[ -n "${san}" ] && args+=(-DKPX_BUILD_JAVA=OFF -DKPX_BUILD_BENCH=OFF)
cmake -S . -B "${dir}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${args[@]}" >/dev/null
cmake --build "${dir}" -j "${jobs}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
export KPX_LOG_LEVEL=${KPX_LOG_LEVEL:-S}
ctest --test-dir "${dir}" --output-on-failure -j "${jobs}"
