// SPDX-License-Identifier: MIT
// The sysfs link that names a Linux character device's driver, and the
// drivers that set a drain delay.
#include "driver_link-linux.h"

#include <string.h>

#include "text_append.h"

namespace {

constexpr char LinkHead[] = "/sys/dev/char/";
constexpr char LinkTail[] = "/device/driver";
static_assert(DriverLinkCapacity == sizeof LinkHead - 1 + LongestDecimal + 1 + LongestDecimal + sizeof LinkTail,
              "the longest link: both numbers of 10 digits");

// The drivers that set `port.drain_delay`, found in the 6.1 kernel's
// sources (Debian's linux-source-6.1: grep -rn drain_delay drivers/). Only
// USB serial drivers set it: pl2303, oti6858, spcp8x5 and cypress_m8 to
// 256, ti_usb_3410_5052 and io_ti to 1. tty_port_close_start() then sleeps
// max(10 * delay / baud s, 100 ms), or 2 s at 1200 baud or below. The 8250,
// cdc-acm, amba-pl011 and ptys set none. Each is named as it registers on
// the usb-serial bus (its usb_serial_driver's name, the link's last part);
// cypress_m8, ti_usb_3410_5052 and io_ti register more than one.
constexpr const char* DrainDelayDrivers[] = {
    "pl2303",        "oti6858",       "SPCP8x5",       "earthmate",          "cyphidcom",
    "nokiaca42v2",   "edgeport_ti_1", "edgeport_ti_2", "ti_usb_3410_5052_1", "ti_usb_3410_5052_2",
};

}  // namespace

void FormatLinuxDriverLink(unsigned device_major, unsigned device_minor, char (&link)[DriverLinkCapacity]) {
  char* end = AppendText(link, LinkHead);
  end = AppendDecimal(end, device_major);
  *end++ = ':';
  end = AppendDecimal(end, device_minor);
  *AppendText(end, LinkTail) = '\0';
}

bool LinksToLinuxDriver(const char* target, ptrdiff_t readlink_result, const char* driver) {
  if (readlink_result <= 0 || static_cast<size_t>(readlink_result) >= DriverTargetCapacity) return false;
  const size_t length = static_cast<size_t>(readlink_result);
  size_t driver_length = strlen(driver);
  if (length < driver_length + 1) return false;
  const char* tail = target + length - driver_length;
  return tail[-1] == '/' && memcmp(tail, driver, driver_length) == 0;
}

bool LinksToDrainDelayDriver(const char* target, ptrdiff_t readlink_result) {
  for (const char* driver : DrainDelayDrivers) {
    if (LinksToLinuxDriver(target, readlink_result, driver)) return true;
  }
  return false;
}
