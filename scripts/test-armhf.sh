#!/usr/bin/env bash
# test-armhf.sh: the native unit tests cross-built for 32-bit ARM (armhf) in build-armhf,
# run under qemu-arm (scripts/test-cross.sh).
exec "$(dirname "$0")/test-cross.sh" armhf
