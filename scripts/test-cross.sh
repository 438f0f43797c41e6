#!/usr/bin/env bash
# test-cross.sh ARCH: cross-builds the library and its native unit tests for an ARM ABI in
# build-ARCH and runs every test under qemu-user through ctest (the toolchain file names
# the emulator). The toolchains and qemu-user come from scripts/deps.sh.
#   armhf    32-bit ARM (armeabi-v7a): cmake/toolchain-armhf.cmake, qemu-arm
#   aarch64  64-bit ARM (arm64-v8a):   cmake/toolchain-aarch64.cmake, qemu-aarch64
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?usage: test-cross.sh armhf|aarch64}
case "${arch}" in
  armhf) tools=(arm-linux-gnueabihf-g++ qemu-arm) ;;
  aarch64) tools=(aarch64-linux-gnu-g++ qemu-aarch64) ;;
  *)
    echo "unknown ARCH ${arch}: armhf or aarch64"
    exit 2
    ;;
esac
dir=build-${arch}
for tool in "${tools[@]}"; do
  command -v "${tool}" >/dev/null || { echo "${arch}: ${tool} is missing (scripts/deps.sh installs it)"; exit 1; }
done
cmake -S . -B "${dir}" -DCMAKE_TOOLCHAIN_FILE="${PWD}/cmake/toolchain-${arch}.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKPX_BUILD_JAVA=OFF -DKPX_BUILD_BENCH=OFF >/dev/null
cmake --build "${dir}" -j "$(nproc)"
export KPX_LOG_LEVEL=${KPX_LOG_LEVEL:-S}
# qemu-user runs the tests' threads on a schedule of its own, far from a phone's, and under a
# loaded machine a timing-bound test can miss there: one that fails runs once more, and fails
# the stage when it fails again (the native stages run every test once).
ctest --test-dir "${dir}" --output-on-failure -j "$(nproc)" --repeat until-pass:2
