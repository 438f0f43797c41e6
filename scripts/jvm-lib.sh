# shellcheck shell=bash
# Shared by the stages that load another build of libkpx.so into real JVMs
# (test-jvm-sanitize.sh, test-android-api.sh); source it after tests/e2e/lib.sh.

# Configures BUILD with the Java side on and builds what the JVMs load and run; the native
# unit tests of such a build are left to the stages that run them.
# kpx_jvm_build BUILD [CMAKE ARGS...]
kpx_jvm_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKPX_BUILD_JAVA=ON \
    -DKPX_BUILD_BENCH=OFF "$@" >/dev/null || return 1
  cmake --build "$dir" -j "$(nproc)" --target kpx kpxhost kpxjnitest kpx_java kpx_java_tests \
    >/dev/null
}

# The JVM tests (ctest label jvm; no root needed) on BUILD, then as root the end-to-end run
# (tests/e2e/run.sh, which honours KPX_SOAK). A sanitized BUILD runs its JVMs in
# kpx_sanitizer_env, with the reports of the JVM tests under LOGS, and any report fails.
# kpx_jvm_run BUILD LOGS
kpx_jvm_run() {
  local dir=$1 logs=$2 failed=0 reports report
  mkdir -p "$logs/jvm"
  local san_env=()
  mapfile -t san_env < <(kpx_sanitizer_env "$dir" "$logs/jvm")
  env "${san_env[@]}" KPX_LOG_LEVEL=S ctest --test-dir "$dir" -L jvm --output-on-failure || failed=1
  reports=$(kpx_sanitizer_reports "$logs/jvm")
  if [ -n "$reports" ]; then
    echo "JVM tests: sanitizer reports:"
    for report in $reports; do head -n 40 "$report"; done
    failed=1
  fi
  if [ "$(id -u)" -eq 0 ]; then
    # run.sh runs its JVMs in the sanitizer environment itself and fails on any report.
    tests/e2e/run.sh "$dir" || failed=1
  else
    echo "end-to-end on $dir: skipped (needs root for network namespaces and TUN devices)"
  fi
  return "$failed"
}
