#!/usr/bin/env bash
# The main job: builds libkpx.so and the Java host classes, then runs a Java VM that loads
# the library as a host does, registers both callbacks and prints the failure counters.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh

dir=build-demo
jdk=/usr/lib/jvm/java-17-openjdk-amd64
java=java
[ -x "${jdk}/bin/java" ] && java="${jdk}/bin/java"

cmake -S . -B "${dir}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKPX_BUILD_TESTS=OFF \
  -DKPX_BUILD_BENCH=OFF >/dev/null
cmake --build "${dir}" -j "$(nproc)" --target kpx kpx_demo >/dev/null
"${java}" -Djava.library.path="${dir}" -cp "${dir}/java/kpx.jar:${dir}/java/kpx-demo.jar" \
  com.kestrin.kpx.Demo
