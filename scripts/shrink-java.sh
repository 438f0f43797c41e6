#!/usr/bin/env bash
# shrink-java.sh OUT_JAR JAR...: shrinks and obfuscates the jars into OUT_JAR with Debian's
# ProGuard (proguard-cli), keeping only what java/consumer-rules.pro (the keep rules an app
# ships with) and java/shrink-test.pro (the entry points of the reference host and the JVM
# tests) keep, as an app's release build does. Then checks that the shrinker did rename: the
# reference host's proxy and the tests' protection host lose their class names, and the
# registered callbacks keep their method names. The JVM tests then run on OUT_JAR (java/CMakeLists.txt,
# CTests *_shrunk).
#
# Debian's ProGuard reads class files up to Java 13 (version 57), the build writes Java 17
# (61): the jars go in with their version lowered to 57. What Java 17 adds over 13 that the
# sources use is the record, which the JVM runs from a version-57 class all the same (as a
# plain final class extending java.lang.Record; the Record attribute, which only reflection
# reads, is dropped). Optimisation, which R8 also runs, is left out: these rules are about
# names and reachability, and ProGuard 6's optimiser predates the Java 17 bytecode.
set -euo pipefail
# The shrinker is a tool of the build, not code under test: a sanitized build's runtime,
# which the JVM tests preload, stays out of it.
unset LD_PRELOAD
mkdir -p "$(dirname "$1")"
out=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
root=$(cd "$(dirname "$0")/.." && pwd)
command -v proguard >/dev/null || { echo "proguard is missing: scripts/deps.sh installs proguard-cli"; exit 1; }
jdk=${KPX_JDK:-/usr/lib/jvm/java-17-openjdk-amd64}
work=$(mktemp -d "${TMPDIR:-/tmp}/kpx-shrink.XXXXXX")
trap 'rm -rf "${work}"' EXIT

# Copies the class files of a jar or jmod (their classes/ folder) into a jar, with their
# version lowered to 57. lower IN OUT
lower() {
  python3 - "$1" "$2" <<'PY'
import sys, zipfile
src, dst = sys.argv[1], sys.argv[2]
jmod = src.endswith(".jmod")
with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
    for item in zin.infolist():
        name = item.filename
        if jmod:
            if not name.startswith("classes/") or not name.endswith(".class"):
                continue
            name = name[len("classes/"):]
        if name == "module-info.class" or name.endswith("/"):
            continue
        data = zin.read(item.filename)
        if name.endswith(".class") and data[:4] == b"\xca\xfe\xba\xbe":
            major = int.from_bytes(data[6:8], "big")
            if major > 57:
                data = data[:6] + (57).to_bytes(2, "big") + data[8:]
        zout.writestr(name, data)
PY
}

injars=()
for jar in "$@"; do
  lower "${jar}" "${work}/in-$(basename "${jar}")"
  injars+=(-injars "${work}/in-$(basename "${jar}")")
done
libraryjars=()
for module in java.base java.management; do
  lower "${jdk}/jmods/${module}.jmod" "${work}/lib-${module}.jar"
  libraryjars+=(-libraryjars "${work}/lib-${module}.jar")
done
for jar in junit-jupiter-api opentest4j apiguardian-api junit-platform-commons; do
  libraryjars+=(-libraryjars "/usr/share/java/${jar}.jar")
done

mapping=${out%.jar}.map
proguard "${injars[@]}" -outjars "${out}" "${libraryjars[@]}" \
  -include "${root}/java/consumer-rules.pro" -include "${root}/java/shrink-test.pro" \
  -dontoptimize -printmapping "${mapping}" >"${work}/proguard.log" 2>&1 || {
  cat "${work}/proguard.log"
  exit 1
}

# mapping lines: "com.kestrin.kpx.TcpProxy -> a.b:" and "    boolean protect(int) -> protect".
renamed() { grep -qE "^$1 -> " "${mapping}" && ! grep -qE "^$1 -> $1:" "${mapping}"; }
failed=0
for cls in com.kestrin.kpx.TcpProxy com.kestrin.kpx.ProtectHost; do
  renamed "${cls//./\\.}" || { echo "FAILED: ${cls} kept its name: the shrinker did not obfuscate"; failed=1; }
done
for method in 'protect\(int\)' 'logPacket\(byte\[\],boolean\)' 'guard\(int\)' 'record\(byte\[\],boolean\)'; do
  grep -qE "^    [^ ]+ ${method} -> ${method%%\\(*}$" "${mapping}" ||
    { echo "FAILED: the callback ${method//\\/} lost its name or was removed"; failed=1; }
done
[ "${failed}" -eq 0 ] || exit 1
echo "shrunk: $(unzip -l "${out}" | tail -n 1 | awk '{print $2}') classes in ${out}, mapping in ${mapping}"
