#!/bin/sh
# Builds everything for one of the device's CPUs with Debian's cross compiler
# and tests it on that CPU, set-up included. As root.
#
#   cross-test.sh ARCH [BUILD_DIR]   ARCH: arm64 or armhf (default build dir: build-ARCH)
#   cross-test.sh ARCH --root-only   the root step's tarballs alone, made when
#                                    missing, for a later run to reuse
#
# Steps, each announced with "== " and timed; the first that fails ends the
# script with "cross-test.sh: FAILED at: STEP" on standard error and a
# non-zero status:
#   root     a Debian root of ARCH for the tests: test-install.sh's minimal
#            root (build-install-ARCH/minbase-SUITE-ARCH.tar, made when
#            missing) with the tools that the tests start (TEST_PACKAGES
#            below), kept as build-ARCH-root/tests-SUITE-ARCH-KEY.tar (KEY
#            from the package list) and reused (remove it to make it afresh),
#            unpacked afresh into build-ARCH-root/root. Its programs run here
#            under qemu-user registered with binfmt_misc (set up when missing,
#            scripts/debian-root.sh)
#   build    the cross build (Debug, warnings as errors) with
#            CROSS_TARGET_ROOT naming that root (its configuration checks
#            that the root has what the tests start)
#   suite    the whole CTest suite but the tests labelled machine, each test
#            program inside the root (scripts/run-in-root.sh) with the source
#            tree (read-only) and the build tree seen there at their own
#            paths: the shell, openssl, cmp, SoftHSM2 and p11-kit that the
#            tests start are ARCH's. The tests of the build itself (the cross
#            compiler's linking, cpack) run here.
#   machine  on an emulated arm64 machine with Debian's kernel and a TPM
#            (scripts/emulated-machine.sh), the root as its initramfs: the
#            tests labelled machine, each program whole (the runner's and the
#            lock library's tests; the key store on the TPM through the
#            kernel's /dev/tpmrm0, its token made with the provisioning
#            scripts of the suite's stand-in package), and every test that
#            the suite skipped, for what qemu-user cannot do (adopt the
#            command's processes, leave an ignored signal alone, apply an
#            address-space limit, run a set-user-ID program, give a shell the
#            kernel's /proc/self/stat, let a program that writes no file run
#            under a file size limit). An armhf root runs there as 32-bit
#            programs. Each of those tests must pass there, or the step fails
#            naming it.
#   install  scripts/test-install.sh --arch ARCH: the device packages
#            installed with apt into a minimal root of ARCH and used there
# What the script mounts (the root's /proc, the trees) is seen by the script
# alone and goes away with it however it ends; the root stays for a look
# inside.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)

case "${1-}" in
  arm64) triplet=aarch64-linux-gnu ;;
  armhf) triplet=arm-linux-gnueabihf ;;
  *)
    echo "usage: $0 arm64|armhf [BUILD_DIR]" >&2
    echo "usage: $0 arm64|armhf --root-only" >&2
    exit 2
    ;;
esac
arch=$1
root_only=false
build=${2:-$top/build-$arch}
if [ "$build" = --root-only ]; then
  root_only=true
  build=$top/build-$arch
fi
# Absolute: the build tree is seen inside the root at its own path.
mkdir -p "$build" && build=$(cd "$build" && pwd)
roots=$top/build-$arch-root
root=$roots/root

# What the tests start in the root, beyond a minimal one: the token's tools
# and module, the JUnit report's readers, the man pages' formatter and the
# ELF reader that the package and library tests use (binutils, whose readelf
# is named after the triplet as the cross build's is), systemd-tmpfiles for
# the package's lock file entry, and for the TPM on the emulated machine
# tpm2-pkcs11, its provisioning tool and tpm2-tools (which bring the device
# TCTI and tpm-udev, whose rule and group tss the machine follows).
TEST_PACKAGES="openssl softhsm2 opensc p11-kit python3 python3-junitparser libxml2-utils groff-base binutils systemd-standalone-tmpfiles libtpm2-pkcs11-1 libtpm2-pkcs11-tools tpm2-tools python3-yaml"

# shellcheck source=scripts/lib.sh
. "$top/scripts/lib.sh"
# shellcheck source=scripts/debian-root.sh
. "$top/scripts/debian-root.sh"
# shellcheck source=scripts/steps.sh
. "$top/scripts/steps.sh"
steps_start cross-test.sh
finish() {
  root_unmount || true
  steps_failed "$1"
}
at_exit finish

[ "$(id -u)" -eq 0 ] || fail "must run as root (mmdebstrap, binfmt_misc, mount, chroot)"
"$top/scripts/install-deps.sh" "cross-$arch" install emulation machine
root_emulation "$arch"
root_private_mounts "$@"

begin root
suite=$(debian_suite)
key=$(echo "$TEST_PACKAGES" | cksum | cut -d ' ' -f 1)
tests_tarball=$roots/tests-$suite-$arch-$key.tar
if [ -s "$tests_tarball" ]; then
  echo "reusing $tests_tarball"
else
  minbase=$top/build-install-$arch/minbase-$suite-$arch.tar
  root_minbase "$arch" "$minbase"
  root_unpack "$minbase" "$root"
  root_mount "$root" proc /proc
  in_root "$root" apt-get -q -o Dpkg::Use-Pty=0 update
  # shellcheck disable=SC2086
  in_root "$root" apt-get -q -y -o Dpkg::Use-Pty=0 install --no-install-recommends $TEST_PACKAGES
  in_root "$root" apt-get clean
  root_unmount || fail "the root's /proc stays mounted"
  rm -rf "$root"/var/lib/apt/lists/*
  tar -C "$root" -cf "$tests_tarball.part" .
  mv "$tests_tarball.part" "$tests_tarball"
fi
if $root_only; then
  begin end
  exit 0
fi
root_unpack "$tests_tarball" "$root"

begin build
cmake -S "$top" -B "$build" --toolchain "$top/cmake/toolchains/$triplet.cmake" \
  -DCMAKE_BUILD_TYPE=Debug -DWARNINGS_AS_ERRORS=ON -DCROSS_TARGET_ROOT="$root"
cmake --build "$build" -j "$(nproc)"

begin suite
# The tests' scratch folder afresh: nothing that an earlier run left there
# goes to the machine below.
rm -rf "$build/tests/scratch"
root_mount "$root" proc /proc
# Terminals of the root's own (its /dev/ptmx opens the devpts beside it), for
# the tests that open a pseudo-terminal.
root_mount "$root" devpts /dev/pts newinstance,ptmxmode=0666,mode=0620
# The folders where the tests make their tokens and other scratch files
# (see root_lists_folders_badly): /tmp before the trees, which may lie in
# it (a checkout in a folder of mktemp -d), so that it does not hide them.
badly=false
if root_lists_folders_badly "$arch"; then
  badly=true
  root_mount "$root" tmpfs /tmp mode=1777
  # p11-kit lists its modules' configuration files: without them its proxy
  # module loads no module and finds no token. The same files, on tmpfs.
  for folder in /usr/share/p11-kit/modules /etc/pkcs11/modules; do
    [ -d "$root$folder" ] || continue
    saved=$(mktemp -d)
    cp -a "$root$folder/." "$saved/"
    root_mount "$root" tmpfs "$folder" mode=0755
    cp -a "$saved/." "$root$folder/"
    rm -rf "$saved"
  done
fi
root_mount "$root" bind "$top" ro
root_mount "$root" bind "$build"
if $badly; then
  root_mount "$root" tmpfs "$build/tests/scratch" mode=0755
fi
{
  status=0
  ctest --test-dir "$build" -j "$(nproc)" --output-on-failure -LE machine || status=$?
  echo "$status" >"$build/ctest-status"
} | tee "$build/ctest.log"
ctest --test-dir "$build" --show-only=json-v1 >"$build/tests.json"
root_unmount || fail "the root's mounts stay"
[ "$(cat "$build/ctest-status")" -eq 0 ] || fail "the suite failed on $arch (see above)"
sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$build/ctest.log" >"$build/skipped"

begin machine
# The machine's script: each test that the suite skipped as CTest runs it
# (its command without the emulator, in its folder, within its time), and
# the programs of the tests labelled machine whole, their fixtures' set-ups
# first, in two lanes, one per CPU: the tests that share a resource (the
# TPM) one after the other in one, the rest in the other. A skipped test that
# does not run in the root cannot run there either. Every test of both kinds
# must pass there: a test program's whole run has each of its cases
# "[       OK ]" (machine-expected lists them), anything else its status 0.
python3 - "$build/tests.json" "$build/skipped" "$build/machine-expected" >"$build/machine-run.sh" <<'EOF'
import json
import shlex
import sys

tests = json.load(open(sys.argv[1]))["tests"]
skipped = set(open(sys.argv[2]).read().split("\n")) - {""}
expected = open(sys.argv[3], "w")


def properties(test):
    return {p["name"]: p["value"] for p in test.get("properties", [])}


runs = []  # lane key (a resource, or None), name, folder, seconds allowed, command
whole = {}  # a program run whole: its index in runs
for test in tests:
    props = properties(test)
    on_machine = "machine" in props.get("LABELS", [])
    if not on_machine and test["name"] not in skipped:
        continue
    command = test["command"]
    if command[0].endswith("/run-in-root.sh"):
        command = command[2:]
    elif not on_machine:
        sys.exit("cross-test.sh: %s skipped and does not run in the root" % test["name"])
    lock = (props.get("RESOURCE_LOCK") or [None])[0]
    folder = props.get("WORKING_DIRECTORY", "/")
    gtest = any(word.startswith("--gtest_filter=") for word in command)
    if gtest:
        print(test["name"], file=expected)
    if on_machine and gtest:
        program = command[0]
        if program not in whole:
            whole[program] = len(runs)
            runs.append([lock, program.rsplit("/", 1)[-1], folder, 0, [program]])
        runs[whole[program]][3] += int(props.get("TIMEOUT", 1500))
        continue
    environment = props.get("ENVIRONMENT", [])
    run = [lock, test["name"], folder, int(props.get("TIMEOUT", 1500)),
           (["env"] + environment if environment else []) + command]
    if props.get("FIXTURES_SETUP"):
        runs.insert(0, run)
        whole = {program: index + 1 for program, index in whole.items()}
    else:
        runs.append(run)

# The tests that share a resource in the first lane, the rest in the other;
# without such tests, the runs alternate.
lanes = [[], []]
shared = any(run[0] is not None for run in runs)
for index, run in enumerate(runs):
    lane = (run[0] is None) if shared else index % 2
    lanes[lane].append((index, run))

print("""# Two lanes, one per CPU, each test's output kept apart and printed in
# turn at the end.
logs=/tmp/machine-logs
mkdir -p "$logs"
run() {
  index=$1 name=$2 folder=$3 seconds=$4
  shift 4
  echo "started: $name"
  started=$(date +%s)
  { echo "== $name"; cd "$folder" && timeout -k 5 "$seconds" "$@"; } >"$logs/$index" 2>&1
  status=$?
  echo "$status" >"$logs/$index.status"
  echo "== $name: status $status in $(($(date +%s) - started)) s" >>"$logs/$index"
}""")
for lane in lanes:
    print("(")
    for index, (_, name, folder, seconds, command) in lane:
        print("  run", index, shlex.quote(name), shlex.quote(folder), seconds,
              " ".join(shlex.quote(word) for word in command))
    print(") &")
print("wait")
print("status=0")
print("for index in %s; do" % " ".join(str(i) for i in range(len(runs))))
print('  cat "$logs/$index"')
print('  [ "$(cat "$logs/$index.status" 2>/dev/null)" = 0 ] || status=1')
print("done")
print("exit $status")
EOF
rm -rf "$build/tests/scratch"
{
  status=0
  "$top/scripts/emulated-machine.sh" "$tests_tarball" "$build/tests/machine/machine_init" \
    "$build/machine-run.sh" "$build" "$top/tests" "$top/scripts" || status=$?
  echo "$status" >"$build/machine-status"
} | tee "$build/machine.log"
[ "$(cat "$build/machine-status")" -eq 0 ] || fail "tests failed on the emulated machine (see above)"
not_passed=
while IFS= read -r test; do
  if ! grep -Fq "[       OK ] $test (" "$build/machine.log"; then
    not_passed="$not_passed $test"
  elif grep -Fqx "$test" "$build/skipped"; then
    echo "skipped in the suite, passed on the emulated machine: $test"
  fi
done <"$build/machine-expected"
[ -z "$not_passed" ] || fail "not passed on the emulated machine:$not_passed"

begin install
"$top/scripts/test-install.sh" --arch "$arch"

begin end
echo "cross-test.sh: $arch: all steps passed in $(($(date +%s) - started)) s"
