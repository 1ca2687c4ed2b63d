#!/bin/sh
# The whole test suite for the 64-bit ARM device (aarch64), under qemu-user.
exec "$(dirname "$0")/cross-test.sh" arm64 "$@"
