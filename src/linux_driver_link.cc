// SPDX-License-Identifier: MIT
// The sysfs link that names a Linux character device's driver.
#include "linux_driver_link.h"

#include <string.h>

#include "text_append.h"

namespace {

// Spells a device's sysfs driver link into the caller's array and, from what readlink then gave
// for it, tells whether the link's last name is a given driver.
constexpr char LinkHead[] = "/sys/dev/char/";
constexpr char LinkTail[] = "/device/driver";
// `sizeof LinkTail` brings the one NUL: 14 + 10 + 1 + 10 + 15 = 50.
static_assert(DriverLinkCapacity == sizeof LinkHead - 1 + LongestDecimal + 1 + LongestDecimal + sizeof LinkTail,
              "the longest link: both numbers of 10 digits");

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
  // Keeps `tail[-1]` inside the target: "pl2303" needs 7 bytes, its slash included.
  if (length < driver_length + 1) return false;
  const char* tail = target + length - driver_length;
  return tail[-1] == '/' && memcmp(tail, driver, driver_length) == 0;
}
