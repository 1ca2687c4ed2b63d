#!/bin/sh
# The LAVA job lava/qemu-arm64.yaml run by LAVA's own dispatcher (lava-run,
# without a LAVA server) on an emulated arm64 board, and its results
# checked case by case. As root.
#
#   test-lava.sh [BUILD_DIR]           (default build-lava)
#   test-lava.sh --dispatcher-only     the dispatcher step's tarball alone, made
#                                      when missing, for a later run to reuse
#
# Steps, each announced with "== " and timed; the first that fails ends the
# script with "test-lava.sh: FAILED at: STEP" on standard error and a
# non-zero status:
#   dispatcher  a Debian root of this machine with Debian's lava-dispatcher
#               and qemu-system-arm (mmdebstrap --variant=apt; Docker device
#               sharing's GCC, LLVM and kernel headers stood in for by an
#               empty package) and lava-server's qemu device-type template,
#               kept as BUILD_DIR/dispatcher-SUITE-amd64-KEY.tar (KEY from the
#               package list) and reused (remove it to make it afresh),
#               unpacked afresh into BUILD_DIR/dispatcher; LAVA runs there
#               with chroot
#   packages    the arm64 packages, made with cpack from the Release cross
#               build of the install test (build-install-arm64, brought up to
#               date; where it is missing, scripts/test-install.sh --arch
#               arm64 runs first and makes it)
#   board       the board's ramdisk, BUILD_DIR/board/board.cpio: the minimal
#               arm64 root of the install test (build-install-arm64/
#               minbase-SUITE-arm64.tar, made when missing) with the packages
#               installed with apt (and systemd-standalone-tmpfiles, as a
#               machine with systemd has it), a store whose key does not
#               belong to its certificates, and lava/board-init.sh as
#               /init; and the kernel of the emulated machine
#               (build-machine/vmlinuz-*, fetched there when missing)
#   job         the device file rendered from the template and the device
#               dictionary lava/qemu-arm64.jinja2; lava/qemu-arm64.yaml
#               with this run's files as its URLs and the test definition
#               (lava/, scripts/junit-to-lava.sh, scripts/lib.sh) as a
#               tarball of this checkout, run three times in one boot: as it
#               is, on the broken store, and with freezeBUS running a command
#               that hangs, in a test action of its own with a short timeout;
#               lava-run's log in BUILD_DIR/job/lava.log
#   results     the results in the log, case by case: the run as it is
#               passes every case, the broken store fails the signatures and
#               the decryption, and the hanging command ends the job at its
#               timeout
# What the script mounts is seen by the script alone and goes away with it.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
dispatcher_only=false
build=${1:-$top/build-lava}
if [ "$build" = --dispatcher-only ]; then
  dispatcher_only=true
  build=$top/build-lava
fi
mkdir -p "$build" && build=$(cd "$build" && pwd)

# The hanging command's test action: long enough for the test shell to start
# it on a loaded machine, short enough to cost little.
HANG_TIMEOUT=20

# shellcheck source=scripts/lib.sh
. "$top/scripts/lib.sh"
# shellcheck source=scripts/debian-root.sh
. "$top/scripts/debian-root.sh"
# shellcheck source=scripts/machine-kernel.sh
. "$top/scripts/machine-kernel.sh"
# shellcheck source=scripts/steps.sh
. "$top/scripts/steps.sh"
steps_start test-lava.sh
finish() {
  root_unmount || true
  steps_failed "$1"
}
at_exit finish

[ "$(id -u)" -eq 0 ] || fail "must run as root (mmdebstrap, binfmt_misc, mount, chroot)"
"$top/scripts/install-deps.sh" cross-arm64 install emulation machine
root_emulation arm64
root_private_mounts "$@"
suite=$(debian_suite)

begin dispatcher
# Docker device sharing (lava-dispatcher-host) needs BPF, GCC and kernel
# headers; the qemu device does not use it. An empty package provides them.
stub=$build/no-docker-devices
rm -rf "$stub"
mkdir -p "$stub/DEBIAN"
cat >"$stub/DEBIAN/control" <<'EOF'
Package: lava-ci-no-docker-devices
Version: 1.0
Architecture: all
Maintainer: telematics-tools CI <root@localhost>
Provides: python3-bpfcc (= 0.26), linux-headers-amd64, bpftool
Description: stands in for the dependencies of LAVA's Docker device sharing
EOF
dpkg-deb --build "$stub" "$build/no-docker-devices.deb" >/dev/null
templates=/usr/share/lava-server/device-types
DISPATCHER_PACKAGES="lava-dispatcher qemu-system-arm cpio"
key=$( (echo "$DISPATCHER_PACKAGES"; cat "$stub/DEBIAN/control") | cksum | cut -d ' ' -f 1)
dispatcher_tarball=$build/dispatcher-$suite-amd64-$key.tar
# The device-type templates come with lava-server, which need not be
# installed: taken from its package.
# shellcheck disable=SC2016 # the hooks' shell expands $1
root_bootstrap amd64 "$dispatcher_tarball" --variant=apt \
  --include="$(echo "$DISPATCHER_PACKAGES" | tr ' ' ,)" \
  --essential-hook="copy-in $build/no-docker-devices.deb /tmp" \
  --essential-hook='chroot "$1" dpkg -i /tmp/no-docker-devices.deb' \
  --customize-hook="chroot \"\$1\" sh -c 'cd /tmp && apt-get -q download lava-server && dpkg-deb --fsys-tarfile lava-server_*.deb | tar -x -C / .$templates/base.jinja2 .$templates/qemu.jinja2 && rm lava-server_*.deb no-docker-devices.deb'" \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/info/*'
if $dispatcher_only; then
  begin end
  exit 0
fi
dispatcher=$build/dispatcher
root_unpack "$dispatcher_tarball" "$dispatcher"

begin packages
packages=$top/build-install-arm64
if [ ! -f "$packages/CMakeCache.txt" ]; then
  echo "no build of the arm64 packages in $packages: making it with the install test"
  "$top/scripts/test-install.sh" --arch arm64
fi
cmake --build "$packages" -j "$(nproc)" >/dev/null
rm -rf "$build/debs"
cpack -G DEB --config "$packages/CPackConfig.cmake" -B "$build/debs" >/dev/null
rm -rf "$build/debs/_CPack_Packages"
ls -l "$build"/debs/*.deb

begin board
board=$build/board
rm -rf "$board"
mkdir -p "$board"
minbase=$top/build-install-arm64/minbase-$suite-arm64.tar
root_minbase arm64 "$minbase"
root=$build/board-root
root_unpack "$minbase" "$root"
root_mount "$root" proc /proc
mkdir "$root/tmp/debs"
set --
for deb in "$build"/debs/*.deb; do
  cp "$deb" "$root/tmp/debs/"
  set -- "$@" "/tmp/debs/${deb##*/}"
done
in_root "$root" apt-get -q -o Dpkg::Use-Pty=0 update
in_root "$root" apt-get -q -y -o Dpkg::Use-Pty=0 install systemd-standalone-tmpfiles "$@"
# The broken store: a store and its work files as the packaged script makes
# them, whose key then is another one, so that the key no longer belongs to
# the certificates. Its run reads a settings file that names a lock file of
# its own.
in_root "$root" /usr/share/telematics-tools-standin/provision-dev-store.sh \
  /var/lib/vaultcrypt-broken /root/vaultcrypt-work-broken
cp "$top/tests/fixtures/store/keys/0.der" "$root/var/lib/vaultcrypt-broken/keys/0.der"
echo "export BUSGUARD_LOCK_FILE=/run/lock/vaultcrypt-broken.lock" >"$root/root/vaultcrypt-broken.env"
root_unmount || fail "the board's root stays mounted"
cp "$top/lava/board-init.sh" "$root/init"
chmod 0755 "$root/init"
rm -rf "$root/tmp/debs" "$root"/var/lib/apt/lists/* "$root"/var/cache/apt/* "$root/usr/share/doc" \
  "$root/usr/share/man" "$root/usr/share/locale" "$root/usr/share/info"
(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet) >"$board/board.cpio"
root_remove "$root"
mkdir -p "$top/build-machine" "$board/kernel"
kernel=$(machine_kernel "$top/build-machine" "$board/kernel")
cp "$kernel" "$board/vmlinuz"
rm -rf "$board/kernel"
ls -l "$board"


begin job
job=$build/job
rm -rf "$job"
mkdir -p "$job"
# The test definition as a farm takes it from the repository: the folders
# as they are in this checkout.
tar -C "$top" -cf "$job/tests.tar" lava scripts/junit-to-lava.sh scripts/lib.sh
cp "$top/lava/qemu-arm64.jinja2" "$top/lava/qemu-arm64.yaml" "$job/"
root_mount "$dispatcher" proc /proc
root_mount "$dispatcher" devpts /dev/pts newinstance,ptmxmode=0666,mode=0620
root_mount "$dispatcher" bind "$board" ro
root_mount "$dispatcher" bind "$job"
in_root "$dispatcher" python3 - "$job" "$templates" "$board" "$HANG_TIMEOUT" <<'EOF'
import sys

import jinja2
import yaml

job, templates, board, hang_timeout = sys.argv[1:]

# The device file, as a LAVA server renders a device dictionary.
environment = jinja2.Environment(loader=jinja2.FileSystemLoader([job, templates]), autoescape=False)
with open(job + "/device.yaml", "w") as out:
    out.write(environment.get_template("qemu-arm64.jinja2").render())

# The job with this run's files, and two more runs of the definition.
with open(job + "/qemu-arm64.yaml") as source:
    definition = yaml.safe_load(source)
actions = definition["actions"]
images = next(a["deploy"] for a in actions if "deploy" in a)["images"]
images["kernel"]["url"] = "file://" + board + "/vmlinuz"
images["ramdisk"]["url"] = "file://" + board + "/board.cpio"
test = next(a["test"] for a in actions if "test" in a)
probe = test["definitions"][0]
probe.update({"from": "url", "repository": "file://" + job + "/tests.tar"})
broken = dict(probe, name="vaultcrypt-probe-broken-store",
              parameters={"STORE": "/var/lib/vaultcrypt-broken", "PROVISION": "false",
                          "WORK": "/root/vaultcrypt-work-broken",
                          "SETTINGS": "/root/vaultcrypt-broken.env",
                          "RUNNER_COMMAND": "! flock -n /run/lock/vaultcrypt-broken.lock true"})
test["definitions"].append(broken)
hang = dict(probe, name="vaultcrypt-probe-hang",
            parameters={"PROVISION": "false", "RUNNER_COMMAND": "sleep 3600"})
actions.append({"test": {"timeout": {"seconds": int(hang_timeout)}, "definitions": [hang]}})
with open(job + "/job.yaml", "w") as out:
    yaml.safe_dump(definition, out, sort_keys=False)
EOF
status=0
in_root "$dispatcher" lava-run --job-id 1 --output-dir "$job/output" --device "$job/device.yaml" \
  "$job/job.yaml" 2>"$job/lava.log" || status=$?
# lava-run exits with 0 when the job completes, whatever the results of its
# cases; this one ends at the hanging command's timeout.
echo "lava-run exited with $status; its log: $job/lava.log"

begin results
in_root "$dispatcher" python3 - "$job/lava.log" "$HANG_TIMEOUT" <<'EOF'
import sys

import yaml

log, hang_timeout = sys.argv[1], int(sys.argv[2])

# Each line of lava-run's log is a YAML mapping of dt, lvl and msg.
records = []
with open(log, encoding="utf-8", errors="replace") as lines:
    for line in lines:
        try:
            record = yaml.safe_load(line)
        except yaml.YAMLError:
            continue
        if isinstance(record, dict) and "lvl" in record:
            records.append(record)
results = [r["msg"] for r in records if r["lvl"] == "results" and isinstance(r["msg"], dict)]

harness = {"certificate_0": "pass", "certificate_1": "pass", "certificate_2": "pass",
           "signature_type_4": "pass", "signature_type_6": "pass", "decryption": "pass",
           "OAEP": "skip", "junit-report": "pass"}
expected = {
    "0_vaultcrypt-probe": {"provision": "pass", "freezeBUS": "pass", **harness},
    # freezeBUS passes only when the settings file was read: its command
    # checks that the lock file which the file names is locked.
    "1_vaultcrypt-probe-broken-store": {
        "settings": "pass", "freezeBUS": "pass", **harness,
        "signature_type_4": "fail", "signature_type_6": "fail", "decryption": "fail"},
    # The hanging command is the run's first case.
    "2_vaultcrypt-probe-hang": {},
}
wrong = []
for definition, cases in expected.items():
    got = {r["case"]: r["result"] for r in results if r.get("definition") == definition}
    for case in sorted(set(cases) | set(got)):
        want = cases.get(case, "(none)")
        have = got.get(case, "(none)")
        print("%-32s %-17s %-6s %s" % (definition, case, have, "" if have == want else "WRONG, expected " + want))
        if have != want:
            wrong.append("%s %s" % (definition, case))

# How LAVA saw each run of the definition end: the first two ran to their
# end, the third did not.
runs = {r["case"]: r["result"] for r in results if r.get("definition") == "lava"}
for definition, want in (("0_vaultcrypt-probe", "pass"), ("1_vaultcrypt-probe-broken-store", "pass"),
                         ("2_vaultcrypt-probe-hang", "fail")):
    if runs.get(definition) != want:
        wrong.append("the run %s: %s, expected %s" % (definition, runs.get(definition, "none"), want))

# The hanging command started (freezeBUS says what it executes), and the job
# ended at its test action's timeout.
started = in_hang = False
for record in records:
    message = str(record["msg"])
    if record["lvl"] == "info" and message.startswith("Starting test lava.2_vaultcrypt-probe-hang "):
        in_hang = True
    if in_hang and record["lvl"] == "target" and message.startswith("\tExecuting : (sleep 3600"):
        started = True
if not started:
    wrong.append("the hanging command did not start")
job = [r for r in results if r.get("definition") == "lava" and r.get("case") == "job"]
timed_out = "lava-test-shell timed out after %d seconds" % hang_timeout
if job and job[-1].get("result") == "fail" and job[-1].get("error_msg") == timed_out:
    print("the hanging command: the job ended at its test action's timeout (%s), as it should" % timed_out)
else:
    wrong.append("the job did not end at the hanging command's timeout (%s)" % (job[-1] if job else "no result"))

if wrong:
    print("results not as expected: " + "; ".join(wrong), file=sys.stderr)
    sys.exit(1)
EOF

begin end
root_unmount || fail "the dispatcher's root stays mounted"
root_remove "$dispatcher"
echo "test-lava.sh: all steps passed in $(($(date +%s) - started)) s"
