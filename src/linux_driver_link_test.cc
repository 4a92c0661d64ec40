// SPDX-License-Identifier: MIT
// The driver link's path and the match of its target, as tables of cases.
#include "linux_driver_link.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

// Checks the link's spelling and the match of its target on literal text alone, without reading
// sysfs, up to device numbers of 10 digits, whose link fills the array to its last byte.
TEST(FormatLinuxDriverLink, NamesTheDevicesDriverLink) {
  const struct {
    unsigned device_major, device_minor;
    const char* link;
  } cases[] = {
      {188, 0, "/sys/dev/char/188:0/device/driver"},
      {4, 65, "/sys/dev/char/4:65/device/driver"},
      {166, 10, "/sys/dev/char/166:10/device/driver"},
      {4294967295u, 4294967295u, "/sys/dev/char/4294967295:4294967295/device/driver"},
  };
  for (const auto& c : cases) {
    char link[DriverLinkCapacity];
    FormatLinuxDriverLink(c.device_major, c.device_minor, link);
    EXPECT_STREQ(link, c.link);
  }
}

// The near misses differ from a match by one byte before or after the name, or lack the slash in
// front of it.
TEST(LinksToLinuxDriver, MatchesTheWholeLastNameOnly) {
  const struct {
    const char* target;
    bool is_pl2303;
  } cases[] = {
      {"../../../../../../../bus/usb-serial/drivers/pl2303", true},
      {"/sys/bus/usb-serial/drivers/pl2303", true},
      {"../../../bus/usb-serial/drivers/ftdi_sio", false},
      {"../../../bus/usb-serial/drivers/xpl2303", false},
      {"../../../bus/usb-serial/drivers/pl2303x", false},
      {"../../../bus/usb-serial/drivers/pl2303/", false},
      {"pl2303", false},
      {"/pl2303", true},
      {"", false},
  };
  for (const auto& c : cases) {
    // The empty target passes 0 and is refused before any byte is compared; the bare "pl2303" is
    // one byte too short.
    EXPECT_EQ(LinksToLinuxDriver(c.target, strlen(c.target), "pl2303"), c.is_pl2303) << c.target;
  }
  // readlink's result carries no NUL: only `length` bytes count.
  const char longer[] = "../drivers/pl2303-and-more";
  // With 17 bytes passed, the name is compared from offset 11 and its slash at 10.
  EXPECT_TRUE(LinksToLinuxDriver(longer, strlen("../drivers/pl2303"), "pl2303"));
}

}  // namespace
