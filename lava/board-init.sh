#!/bin/sh
# The first process of the emulated arm64 board of scripts/test-lava.sh
# (/init of its ramdisk, a Debian root with the telematics-tools packages
# installed): it mounts what a system has, makes the files that a booting
# Debian makes with systemd-tmpfiles (the stand-in lock's default lock file
# among them) and becomes the root shell on the console, whose prompt LAVA
# waits for (the job's boot prompts). LAVA's test shell puts its scripts
# into the ramdisk, so the board needs no disk.
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
mount -t proc -o nosuid,nodev,noexec proc /proc
mount -t sysfs -o nosuid,nodev,noexec sysfs /sys
mount -t devtmpfs -o nosuid,mode=0755 devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts -o nosuid,noexec,gid=5,mode=0620,ptmxmode=0666 devpts /dev/pts
mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs /dev/shm
mount -t tmpfs -o nosuid,nodev,mode=0755 tmpfs /run
ln -s /proc/self/fd /dev/fd
systemd-tmpfiles --create --boot
hostname board
HOME=/root
TERM=dumb
PS1='root@board:~# '
export HOME TERM PS1
cd /root || exit 1
exec /bin/sh -i
