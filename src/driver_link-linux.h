// SPDX-License-Identifier: MIT
// Where Linux names a character device's driver: the sysfs link the Linux
// serial layer reads to know a pl2303 port, and a port whose driver sleeps a
// drain delay at its last close. Pure text work, so it builds and is tested
// on every host.
#ifndef PINPEEK_DRIVER_LINK_LINUX_H_
#define PINPEEK_DRIVER_LINK_LINUX_H_

#include <stddef.h>

// Longest sysfs driver link FormatLinuxDriverLink writes, NUL included:
// "/sys/dev/char/" + 10 digits + ":" + 10 digits + "/device/driver".
constexpr size_t DriverLinkCapacity = 14 + 10 + 1 + 10 + 14 + 1;

// The sysfs link that names the driver of the character device
// MAJOR:MINOR: "/sys/dev/char/MAJOR:MINOR/device/driver".
void FormatLinuxDriverLink(unsigned device_major, unsigned device_minor, char (&link)[DriverLinkCapacity]);

// Room for a driver link's target, as readlink fills it: a result that
// fills it all may have been cut short.
constexpr size_t DriverTargetCapacity = 256;

// Whether a driver link's target, as readlink(link, target,
// DriverTargetCapacity) gave it (`readlink_result` bytes without a NUL, or
// -1), is the driver named `driver`: it ends in "/" + `driver`. A failed readlink,
// and a result that fills the whole buffer (the target may go on past it),
// are no driver.
bool LinksToLinuxDriver(const char* target, ptrdiff_t readlink_result, const char* driver);

// Whether a driver link's target (as for LinksToLinuxDriver) is one of the
// drivers that set a drain delay: their port's last close sleeps 100 ms to
// 2 s, even when nothing was written.
bool LinksToDrainDelayDriver(const char* target, ptrdiff_t readlink_result);

#endif  // PINPEEK_DRIVER_LINK_LINUX_H_
