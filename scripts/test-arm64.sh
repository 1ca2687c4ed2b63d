#!/bin/sh
# Everything for the 64-bit ARM device (aarch64, Debian arm64), as root: the
# whole suite in a Debian root of that CPU, on an emulated arm64 machine what
# qemu-user cannot do, and the device packages installed into a root of that
# CPU (scripts/cross-test.sh).
#
#   test-arm64.sh [BUILD_DIR]   (default: build-arm64)
exec "$(dirname "$0")/cross-test.sh" arm64 "$@"
