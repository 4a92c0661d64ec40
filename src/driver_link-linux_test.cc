// SPDX-License-Identifier: MIT
// The driver link's path and the match of its target, as tables of cases.
#include "driver_link-linux.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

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
      {"../../../bus/usb-serial/drivers/pl2304", false},  // the last byte counts too
      {"../../../bus/usb-serial/drivers/pl230", false},
      {"../../../bus/usb-serial/drivers/pl2303/", false},
      {"pl2303", false},
      {"/pl2303", true},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinksToLinuxDriver(c.target, static_cast<ptrdiff_t>(strlen(c.target)), "pl2303"), c.is_pl2303)
        << c.target;
  }
  // readlink's result carries no NUL: only `length` bytes count.
  const char longer[] = "../drivers/pl2303-and-more";
  EXPECT_TRUE(LinksToLinuxDriver(longer, static_cast<ptrdiff_t>(strlen("../drivers/pl2303")), "pl2303"));
}

// A target that ends in "/pl2303" and is `length` bytes long, padded in front.
std::string TargetOfLength(size_t length) {
  const std::string tail = "/drivers/pl2303";
  return std::string(length - tail.size(), 'a') + tail;
}

TEST(LinksToLinuxDriver, TakesOnlyAWholeReadlinkResult) {
  const std::string fits = TargetOfLength(DriverTargetCapacity - 1);
  const std::string fills = TargetOfLength(DriverTargetCapacity);
  const struct {
    const char* label;
    const char* target;
    ptrdiff_t readlink_result;
    bool is_pl2303;
  } cases[] = {
      {.label = "readlink failed", .target = "/pl2303", .readlink_result = -1, .is_pl2303 = false},
      {.label = "an empty target", .target = "", .readlink_result = 0, .is_pl2303 = false},
      {.label = "one byte short of the buffer", .target = fits.c_str(),
       .readlink_result = static_cast<ptrdiff_t>(fits.size()), .is_pl2303 = true},
      // readlink fills the buffer and says nothing of the rest: the target
      // may go on past it ("/pl2303x", say).
      {.label = "the whole buffer", .target = fills.c_str(),
       .readlink_result = static_cast<ptrdiff_t>(fills.size()), .is_pl2303 = false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinksToLinuxDriver(c.target, c.readlink_result, "pl2303"), c.is_pl2303) << c.label;
  }
}

// Every driver of the 6.1 kernel that sets a drain delay, by the name it
// registers under, and only those: the other adapters the lab runs, and
// names close to the listed ones.
TEST(LinksToDrainDelayDriver, KnowsTheDriversThatSleepAtTheLastClose) {
  const struct {
    const char* driver;
    bool drains;
  } cases[] = {
      {"pl2303", true},
      {"oti6858", true},
      {"SPCP8x5", true},
      {"earthmate", true},
      {"cyphidcom", true},
      {"nokiaca42v2", true},
      {"edgeport_ti_1", true},
      {"edgeport_ti_2", true},
      {"ti_usb_3410_5052_1", true},
      {"ti_usb_3410_5052_2", true},
      {"ftdi_sio", false},
      {"cp210x", false},
      {"ch341-uart", false},
      {"spcp8x5", false},
      {"edgeport_ti", false},
      {"io_ti", false},
      {"ti_usb_3410_5052", false},
      {"cypress_m8", false},
      {"xpl2303", false},
  };
  for (const auto& c : cases) {
    const std::string target = std::string("../../../bus/usb-serial/drivers/") + c.driver;
    EXPECT_EQ(LinksToDrainDelayDriver(target.data(), target.size()), c.drains) << c.driver;
  }
}

}  // namespace
