#!/usr/bin/env bash
# check-cmake-features.sh: the library's own build (what an app's Gradle build configures:
# tests, benchmarks and the Java side off) stays within the CMake that the README's Gradle
# snippet pins. It checks that
#  - the pin (version "X.Y.Z" in README.md) and cmake_minimum_required in CMakeLists.txt
#    name the same X.Y;
#  - no CMake file that such a configure reads (found by tracing one) uses a command,
#    argument, generator expression or variable that CMake added after that version.
# The table below lists the additions of 3.23 and later that a build like this one could
# reach for; raise the pin and the minimum together and drop the rows they then allow.
# CTest kpx_cmake_features.
set -euo pipefail
cd "$(dirname "$0")/.."

pin=$(sed -n 's/.*cmake {.*version "\([0-9.]*\)".*/\1/p' README.md | head -n 1)
minimum=$(sed -n 's/^cmake_minimum_required(VERSION \([0-9.]*\)).*/\1/p' CMakeLists.txt)
if [ -z "${pin}" ] || [ -z "${minimum}" ]; then
  echo "FAILED: no CMake pin in README.md (${pin:-none}) or no minimum in CMakeLists.txt (${minimum:-none})"
  exit 1
fi
if [ "${pin%.*}" != "${minimum}" ]; then
  echo "FAILED: the Gradle snippet pins CMake ${pin}, CMakeLists.txt declares ${minimum}"
  exit 1
fi

# Extended regular expressions, each with the CMake version that added it.
newer=(
  '3.23 target_sources\(.*FILE_SET|FILE_SET '
  '3.24 \$<LINK_LIBRARY:|\$<LINK_GROUP:|LINK_LIBRARY_OVERRIDE'
  '3.24 \$<PATH:|\$<PATH_EQUAL:'
  '3.24 COMPILE_WARNING_AS_ERROR'
  '3.24 find_package\([^)]*\bGLOBAL\b'
  '3.25 (^|[^_a-z])block\(|endblock\(|return\([^)]*PROPAGATE'
  '3.25 cmake_language\(GET_MESSAGE_LOG_LEVEL'
  '3.26 \$<BUILD_LOCAL_INTERFACE:'
  '3.27 \$<LIST:|\$<COMPILE_ONLY:|\$<TARGET_RUNTIME_DLL_PATHS:'
  '3.29 LINKER_TYPE|cmake_language\(EXIT'
)

trace=$(mktemp -d "${TMPDIR:-/tmp}/kpx-cmake-features.XXXXXX")
trap 'rm -rf "${trace}"' EXIT
cmake -S . -B "${trace}/build" -DKPX_BUILD_TESTS=OFF -DKPX_BUILD_BENCH=OFF -DKPX_BUILD_JAVA=OFF \
  --trace-format=json-v1 --trace-redirect="${trace}/trace.json" >/dev/null
# The project's own files among those the configure read (CMake's modules are its own).
mapfile -t files < <(sed -n 's/.*"file" *: *"\([^"]*\)".*/\1/p' "${trace}/trace.json" |
  grep "^${PWD}/" | grep -v "^${PWD}/build" | sort -u)
if [ ${#files[@]} -eq 0 ]; then
  echo "FAILED: the trace names none of the project's CMake files"
  exit 1
fi

found=0
for entry in "${newer[@]}"; do
  version=${entry%% *}
  pattern=${entry#* }
  # Comments are not code: only what stands before a #.
  if hits=$(grep -nE "^[^#]*(${pattern})" "${files[@]}"); then
    echo "FAILED: CMake ${version} (newer than ${minimum}):"
    echo "${hits}"
    found=1
  fi
done
[ "${found}" -eq 0 ] || exit 1
echo "cmake features: ${#files[@]} files of the library's own build use nothing newer than CMake ${minimum} (Gradle pins ${pin})"
