#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The lab guest's /init: mounts what the rig needs, loads the modules the lab
# listed, and runs the rig in the mode the lab put on the kernel command line
# (lab.mode=). Where the lab shared the host's root file system (the Wine
# modes), the rig runs in it, with the guest's own /dev, /proc and /sys.
# Its LAB lines are kinds of lab/lab_report.h's table (lab_line_kinds_agree).
/bin/busybox --install -s /bin
mount -t devtmpfs devtmpfs /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /dev/pts && mount -t devpts devpts /dev/pts

mode=
read -r cmdline < /proc/cmdline
for word in $cmdline; do
  case "$word" in lab.mode=*) mode="${word#lab.mode=}" ;; esac
done
echo "LAB NOTE guest kernel $(uname -r)"

# Modules the guest itself loads before the rig starts, one name a line.
if [ -f /lab/boot_modules ]; then
  while read -r module; do
    insmod "/lib/modules/$module.ko" || echo "LAB ERROR insmod $module"
  done < /lab/boot_modules
fi

if [ -f /lab/host_root ]; then
  # The host's root file system, read-only over 9p, with a tmpfs on top:
  # Wine runs from the host's installation, and its writes stay in the guest.
  mkdir -p /host /rw /newroot
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=loose,ro hostroot /host \
    || echo "LAB ERROR mount 9p"
  mount -t tmpfs tmpfs /rw && mkdir -p /rw/upper /rw/work
  mount -t overlay overlay -o lowerdir=/host,upperdir=/rw/upper,workdir=/rw/work /newroot \
    || echo "LAB ERROR mount overlay"
  mount -t devtmpfs devtmpfs /newroot/dev
  mkdir -p /newroot/dev/pts /newroot/dev/shm
  mount -t devpts devpts /newroot/dev/pts
  mount -t tmpfs tmpfs /newroot/dev/shm
  mount -t proc proc /newroot/proc
  mount -t sysfs sysfs /newroot/sys
  mkdir -p /newroot/lab && cp -a /lab/. /newroot/lab/ && cp /bin/rig /newroot/lab/rig
  echo "LAB BOOTED"
  chroot /newroot /lab/rig "$mode"
else
  echo "LAB BOOTED"
  /bin/rig "$mode"
fi
echo "LAB EXIT $?"
poweroff -f
