#!/usr/bin/env bash
# test-armhf.sh: cross-builds the library and its native unit tests for 32-bit ARM (armhf)
# in build-armhf and runs every test under qemu-arm through ctest. The toolchain
# (g++-arm-linux-gnueabihf) and qemu-user come from scripts/deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-armhf
for tool in arm-linux-gnueabihf-g++ qemu-arm; do
  command -v "${tool}" >/dev/null || { echo "armhf: ${tool} is missing (scripts/deps.sh installs it)"; exit 1; }
done
cmake -S . -B "${dir}" -DCMAKE_TOOLCHAIN_FILE="${PWD}/cmake/toolchain-armhf.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKPX_BUILD_JAVA=OFF -DKPX_BUILD_BENCH=OFF >/dev/null
cmake --build "${dir}" -j "$(nproc)"
export KPX_LOG_LEVEL=${KPX_LOG_LEVEL:-S}
ctest --test-dir "${dir}" --output-on-failure -j "$(nproc)"
