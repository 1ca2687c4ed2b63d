#!/bin/sh
# The main job on a development machine: builds the programs, provisions a
# throwaway key store with a fresh key, and runs the harness against it the
# way an engineer runs it on the device, then once more with the same key on
# a SoftHSM2 token; then runs a command under the CAN lock with freezeBUS.
#   demo.sh [BUILD_DIR]   (default: build)
# BUILD_DIR is configured as test.sh and test-tpm.sh configure it (Debug,
# warnings as errors), so that the three share it and none builds again what
# another built; the demo builds only the programs and their libraries.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}

echo "demo.sh: run as root, it installs the Debian packages that it misses: scripts/install-deps.sh host"
"$top/scripts/install-deps.sh" host
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DWARNINGS_AS_ERRORS=ON
cmake --build "$build" -j "$(nproc)" --target VaultCryptoProbe_Suite freezeBUS
build=$(cd "$build" && pwd)

demo=$build/demo
rm -rf "$demo"
# The lock file's folder is the demo's own: one that others may write (a
# umask of 002) would have the lock refused.
mkdir -m 0755 "$demo"
"$top/scripts/provision-dev-store.sh" "$demo/store" "$demo/work"

cd "$demo/work"
echo "== VaultCryptoProbe_Suite key.der cert.der (store: $demo/store)"
VAULTCRYPT_STORE=$demo/store "$build/harness/VaultCryptoProbe_Suite" key.der cert.der

# The same store as a SoftHSM2 token: the harness once more, through PKCS#11.
"$top/scripts/provision-dev-token.sh" "$demo/store" "$demo/hsm" >"$demo/token.env"
(
  . "$demo/token.env"
  echo "== VaultCryptoProbe_Suite key.der cert.der (store: SoftHSM2 token in $demo/hsm)"
  "$build/harness/VaultCryptoProbe_Suite" key.der cert.der
)

# The runner, with the stand-in's lock file inside the build tree.
echo "== freezeBUS 'echo CAN traffic paused' (lock file: $demo/busguard-can.lock)"
BUSGUARD_LOCK_FILE=$demo/busguard-can.lock "$build/can_runner/freezeBUS" 'echo CAN traffic paused'

echo "== The programs are in $build/harness and $build/can_runner; to run them by name:"
echo "export PATH=\"$build/harness:$build/can_runner:\$PATH\""
