#!/usr/bin/env bash
# test-fuzz.sh: builds the libFuzzer targets with clang, ASan and UBSan in build-fuzz and
# runs each one listed in build-fuzz/fuzz/fuzz_targets.txt for KPX_FUZZ_SECONDS (default
# 30), all at once, on a scratch copy of its seed corpus. Fails when a target finds a crash;
# its input is kept in build-fuzz/fuzz-runs/NAME/. Skips when clang or its fuzzer runtime is
# missing.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-fuzz
seconds=${KPX_FUZZ_SECONDS:-30}

if ! command -v clang >/dev/null || ! command -v clang++ >/dev/null; then
  echo "fuzz: skipped (clang is missing)"
  exit 0
fi
probe=$(mktemp -d)
trap 'rm -rf "${probe}"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"${probe}/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "${probe}/probe.cpp" -o "${probe}/probe" 2>/dev/null; then
  echo "fuzz: skipped (clang has no libFuzzer runtime: install libclang-rt-14-dev)"
  exit 0
fi

CC=clang CXX=clang++ cmake -S . -B "${dir}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKPX_BUILD_FUZZ=ON -DKPX_BUILD_JAVA=OFF -DKPX_BUILD_BENCH=OFF -DKPX_BUILD_TESTS=OFF \
  -DKPX_SANITIZE=address,undefined >/dev/null
cmake --build "${dir}" -j "$(nproc)" --target kpx_fuzz

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
runs=${dir}/fuzz-runs
rm -rf "${runs}"
names=()
pids=()
while IFS=$'\t' read -r name binary corpus args; do
  [ -n "${name}" ] || continue
  mkdir -p "${runs}/${name}/corpus"
  cp -r "${corpus}/." "${runs}/${name}/corpus/"
  # shellcheck disable=SC2086 # args holds separate flags
  "${binary}" ${args} -max_total_time="${seconds}" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="${runs}/${name}/" "${runs}/${name}/corpus" >"${runs}/${name}/log" 2>&1 &
  names+=("${name}")
  pids+=($!)
done <"${dir}/fuzz/fuzz_targets.txt"

failed=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    runs_done=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "${runs}/${name}/log" | grep -o '[0-9]*$' || true)
    echo "fuzz ${name}: clean, ${runs_done:-?} inputs in ${seconds} s"
  else
    failed=1
    echo "fuzz ${name}: FAILED; input and log in ${runs}/${name}/"
    grep -E 'ERROR|SUMMARY|Test unit written' "${runs}/${name}/log" | head -20 || true
  fi
done
[ "${#names[@]}" -gt 0 ] || { echo "fuzz: no targets listed"; exit 1; }
exit "${failed}"
