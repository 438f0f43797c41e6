#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo use, when missing.
# Needs root (or sudo) only when something is missing.
set -euo pipefail

PACKAGES=(
  cmake make g++ pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  openjdk-17-jdk-headless junit5
  clang libclang-rt-14-dev
  g++-arm-linux-gnueabihf qemu-user
  iproute2 procps psmisc curl openssl bind9-dnsutils dnsmasq-base iperf3 python3
  gnuplot-nox
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
