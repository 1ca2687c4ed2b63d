#!/bin/sh
# The whole test suite for the 32-bit ARM device (armhf), under qemu-user.
exec "$(dirname "$0")/cross-test.sh" armhf "$@"
