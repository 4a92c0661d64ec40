#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The lab guest's /init: mounts what the rig needs, loads the modules the lab
# listed, and runs the rig in the mode the lab put on the kernel command line
# (lab.mode=). Where the lab shared the host's root file system (the Wine
# modes), the rig runs in it, with the guest's own /dev, /proc and /sys.
# It speaks the rig's TAP (lab/rig/common/lab_report.h): "# " notes, and
# "Bail out!" where a step the rig needs failed.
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
echo "# guest kernel $(uname -r)"

# Modules the guest itself loads before the rig starts, one name a line.
if [ -f /lab/boot_modules ]; then
  while read -r module; do
    insmod "/lib/modules/$module.ko" || echo "Bail out! insmod $module"
  done < /lab/boot_modules
fi

if [ -f /lab/host_root ]; then
  # The host's root file system, read-only over 9p, with a tmpfs on top:
  # Wine runs from the host's installation, and its writes stay in the guest.
  mkdir -p /host /rw /newroot
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=loose,ro hostroot /host \
    || echo "Bail out! mount 9p"
  mount -t tmpfs tmpfs /rw && mkdir -p /rw/upper /rw/work
  mount -t overlay overlay -o lowerdir=/host,upperdir=/rw/upper,workdir=/rw/work /newroot \
    || echo "Bail out! mount overlay"
  mount -t devtmpfs devtmpfs /newroot/dev
  mkdir -p /newroot/dev/pts /newroot/dev/shm
  mount -t devpts devpts /newroot/dev/pts
  mount -t tmpfs tmpfs /newroot/dev/shm
  mount -t proc proc /newroot/proc
  mount -t sysfs sysfs /newroot/sys
  mkdir -p /newroot/lab && cp -a /lab/. /newroot/lab/ && cp /bin/rig /newroot/lab/rig
  chroot /newroot /lab/rig "$mode"
else
  /bin/rig "$mode"
fi
echo "# rig exit status $?"
poweroff -f
