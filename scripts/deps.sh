#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo use, when missing.
# Needs root (or, when not root, sudo) only when something is missing.
set -euo pipefail

PACKAGES=(
  cmake make g++ pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  openjdk-17-jdk-headless junit5 proguard-cli
  clang libclang-rt-14-dev
  g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user
  iproute2 iputils-ping iputils-tracepath traceroute procps psmisc curl openssl bind9-dnsutils dnsmasq-base iperf3 python3 tcpdump
  gnuplot-nox shellcheck
  android-libnativehelper-dev android-liblog-dev
)
# The armhf build of the platform's liblog for the android-api stage, unpacked into
# ANDROID_ARMHF_ROOT rather than installed: installing it would bring libc6:armhf beside the
# cross toolchain's own armhf C library (cmake/toolchain-android-armhf.cmake).
ANDROID_ARMHF_ROOT=/opt/kpx-android-armhf
ANDROID_ARMHF_DEBS=(android-liblog:armhf android-liblog-dev:armhf)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
armhf_missing=0
[ -e "${ANDROID_ARMHF_ROOT}/usr/lib/arm-linux-gnueabihf/android/liblog.so" ] || armhf_missing=1
[ ${#missing[@]} -eq 0 ] && [ "${armhf_missing}" -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "error: missing packages (${missing[*]:-the armhf liblog}) and no sudo: run it as root" >&2
    exit 1
  fi
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
if [ "${armhf_missing}" -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  # Only so that apt lists armhf packages: nothing armhf is installed.
  $SUDO dpkg --add-architecture armhf
fi
$SUDO apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ "${armhf_missing}" -eq 1 ]; then
  echo "unpacking into ${ANDROID_ARMHF_ROOT}: ${ANDROID_ARMHF_DEBS[*]}"
  debs=$(mktemp -d)
  trap 'rm -rf "${debs}"' EXIT
  (cd "${debs}" && apt-get download -qq -o APT::Sandbox::User=root "${ANDROID_ARMHF_DEBS[@]}")
  $SUDO mkdir -p "${ANDROID_ARMHF_ROOT}"
  for deb in "${debs}"/*.deb; do $SUDO dpkg-deb -x "${deb}" "${ANDROID_ARMHF_ROOT}"; done
fi
