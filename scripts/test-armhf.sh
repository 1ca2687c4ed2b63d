#!/bin/sh
# Everything for the 32-bit ARM device (Debian armhf), as root: the whole
# suite in a Debian root of that CPU, on an emulated arm64 machine (as 32-bit
# programs) what qemu-user cannot do, and the device packages installed into
# a root of that CPU (scripts/cross-test.sh).
#
#   test-armhf.sh [BUILD_DIR]   (default: build-armhf)
exec "$(dirname "$0")/cross-test.sh" armhf "$@"
