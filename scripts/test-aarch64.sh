#!/usr/bin/env bash
# test-aarch64.sh: the native unit tests cross-built for 64-bit ARM (aarch64, arm64-v8a) in
# build-aarch64, run under qemu-aarch64 (scripts/test-cross.sh).
exec "$(dirname "$0")/test-cross.sh" aarch64
