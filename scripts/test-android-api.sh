#!/usr/bin/env bash
# test-android-api.sh [BUILD_DIR]: libkpx.so built the way an Android build makes it, with
# ANDROID set, __ANDROID__ defined, Android's own jni.h, and the platform's liblog linked in
# place of libkpxlog.so; Debian's Android packages stand where the NDK's sysroot stands
# (cmake/android-host.cmake; scripts/deps.sh installs them).
#  - x86-64 (cmake/toolchain-android-host.cmake, in BUILD_DIR, default build-android): what
#    the library is made of, the install test, then the JVM tests and, as root, the
#    end-to-end run on it (scripts/jvm-lib.sh, as the jvm-asan-ubsan stage runs them). The
#    JVM tests' log capture reads what liblog hands its logger (log/liblog_capture.cpp,
#    tested by liblog_capture_test).
#  - armhf (cmake/toolchain-android-armhf.cmake, in BUILD_DIR-armhf): cross-built against
#    the armhf liblog, checked the same way, and its install test run under qemu-arm: the
#    consumer links the installed library, and its lines and the library's come out of
#    the armhf liblog.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=tests/e2e/lib.sh
source tests/e2e/lib.sh
# shellcheck source=scripts/jvm-lib.sh
source scripts/jvm-lib.sh
dir=${1:-build-android}
armhf_dir=${dir}-armhf
failed=0

# What an Android build of the library is made of: the platform's liblog and not ours, and
# every compile with __ANDROID__ and Android's jni.h, none with the JDK's headers or our
# log layer; and the exported interface. android_checks BUILD
android_checks() {
  local build=$1 lib=$1/libkpx.so needed
  needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd' ' -)
  if [[ " $needed " == *" liblog.so"* && " $needed " != *" libkpxlog.so "* ]] &&
    [ ! -e "$build/libkpxlog.so" ]; then
    echo "$lib needs: $needed"
  else
    echo "FAILED: $lib needs: $needed (liblog.so expected, libkpxlog.so not)"
    return 1
  fi
  "$KPX_PYTHON" - "$build/compile_commands.json" <<'PY' || return 1
import json, sys
commands = json.load(open(sys.argv[1]))
wrong = [c["file"] for c in commands
         if "-D__ANDROID__" not in c["command"]
         or "/usr/include/android/nativehelper" not in c["command"]
         or "/usr/lib/jvm" in c["command"]
         or c["file"].endswith("log/android_log.cpp")]
if not commands or wrong:
    print("FAILED: compiled without the Android branch or with the desktop's headers:", *wrong)
    sys.exit(1)
print(f"{len(commands)} compile commands, each with __ANDROID__ and Android's jni.h, none with the JDK's or our log layer")
PY
  scripts/check-exports.sh "$lib"
}

echo "--- x86-64: $dir"
kpx_jvm_build "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-android-host.cmake" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON || exit 1
dir=$(cd "$dir" && pwd)
android_checks "$dir" || failed=1
# The capture of the JVM tests over liblog, and the install test.
cmake --build "$dir" --target liblog_capture_test >/dev/null || failed=1
ctest --test-dir "$dir" -L 'android|install' --output-on-failure || failed=1
logs=$(mktemp -d "${TMPDIR:-/tmp}/kpx-android-api.XXXXXX")
trap 'rm -rf "$logs"' EXIT
kpx_jvm_run "$dir" "$logs" || failed=1

echo "--- armhf: $armhf_dir"
if cmake -S . -B "$armhf_dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-android-armhf.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DKPX_BUILD_TESTS=OFF \
  -DKPX_BUILD_JAVA=OFF -DKPX_BUILD_BENCH=OFF >/dev/null &&
  cmake --build "$armhf_dir" -j "$(nproc)" --target kpx >/dev/null; then
  armhf_dir=$(cd "$armhf_dir" && pwd)
  android_checks "$armhf_dir" || failed=1
  # The library's line and the consumer's, each in liblog's form.
  line='[0-9-]+ [0-9:]+ +[0-9]+ +[0-9]+'
  expect="\\[NDK\\] Packet E $line Wrong UDP size or checksum!.*kpx_consumer I $line logged through the library's log"
  if cmake -DKPX_BUILD_DIR="$armhf_dir" -DKPX_WORK_DIR="$armhf_dir/install-test" \
    -DKPX_CONSUMER_DIR="$PWD/tests/install/consumer" \
    -DKPX_TOOLCHAIN_FILE="$PWD/cmake/toolchain-android-armhf.cmake" \
    "-DKPX_EMULATOR=qemu-arm;-L;/usr/arm-linux-gnueabihf" "-DKPX_EXPECT_STDERR=$expect" \
    -P tests/install/install_test.cmake; then
    echo "armhf: the installed library runs under qemu-arm and logs through the armhf liblog"
  else
    echo "FAILED: the armhf install test"
    failed=1
  fi
else
  echo "FAILED: the armhf build against the armhf liblog"
  failed=1
fi
exit "$failed"
