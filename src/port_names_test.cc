// SPDX-License-Identifier: MIT
// The port-name tables and the driver link, as tables of cases.
#include "port_names.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

struct MappingCase {
  const char* port_name;
  const char* linux_path;  // nullptr: no device
  LinuxDeviceKind linux_kind;
  const char* win32_path;  // nullptr: no device
};

class PortNameMappingTest : public testing::TestWithParam<MappingCase> {};

std::string Describe(bool mapped, const char* path) {
  return mapped ? std::string(path) : std::string("(no device)");
}

TEST_P(PortNameMappingTest, MapsToTheFixedDevice) {
  const MappingCase& c = GetParam();
  char path[DevicePathCapacity];
  LinuxDeviceKind kind = MapLinuxDevicePath(c.port_name, path);
  EXPECT_EQ(Describe(kind != NoLinuxDevice, path), c.linux_path ? c.linux_path : "(no device)") << c.port_name;
  EXPECT_EQ(kind, c.linux_kind) << c.port_name;
  bool mapped = MapWin32DevicePath(c.port_name, path);
  EXPECT_EQ(Describe(mapped, path), c.win32_path ? c.win32_path : "(no device)") << c.port_name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortNameMappingTest,
    testing::Values(
        MappingCase{"1", "/dev/ttyS0", LinuxUart, "\\\\.\\COM1"},
        MappingCase{"2", "/dev/ttyS1", LinuxUart, "\\\\.\\COM2"},
        MappingCase{"10", "/dev/ttyS9", LinuxUart, "\\\\.\\COM10"},
        MappingCase{"99", "/dev/ttyS98", LinuxUart, "\\\\.\\COM99"},
        MappingCase{"100", "/dev/ttyUSB0", LinuxUsbSerial, "\\\\.\\COM100"},
        MappingCase{"199", "/dev/ttyUSB99", LinuxUsbSerial, "\\\\.\\COM199"},
        MappingCase{"200", "/dev/ttyACM0", LinuxUsbModem, "\\\\.\\COM200"},
        MappingCase{"299", "/dev/ttyACM99", LinuxUsbModem, "\\\\.\\COM299"},
        MappingCase{"300", "/dev/ttyAMA0", LinuxArmUart, "\\\\.\\COM300"},
        MappingCase{"310", "/dev/ttyAMA10", LinuxArmUart, "\\\\.\\COM310"},
        MappingCase{"399", "/dev/ttyAMA99", LinuxArmUart, "\\\\.\\COM399"},
        MappingCase{"400", nullptr, NoLinuxDevice, "\\\\.\\COM400"},
        MappingCase{"999999999", nullptr, NoLinuxDevice, "\\\\.\\COM999999999"},
        MappingCase{"1000000000", nullptr, NoLinuxDevice, nullptr},  // past 9 digits
        MappingCase{"4294967297", nullptr, NoLinuxDevice, nullptr},  // would wrap to 1
        MappingCase{"0", nullptr, NoLinuxDevice, nullptr},
        MappingCase{"01", nullptr, NoLinuxDevice, nullptr},
        MappingCase{"3x", nullptr, NoLinuxDevice, nullptr},
        MappingCase{"4 a", nullptr, NoLinuxDevice, nullptr},
        MappingCase{"5.txt", nullptr, NoLinuxDevice, nullptr},
        MappingCase{"1/../ttyS0", nullptr, NoLinuxDevice, nullptr},
        MappingCase{"1\\x", nullptr, NoLinuxDevice, nullptr},
        MappingCase{"1:", nullptr, NoLinuxDevice, nullptr},
        MappingCase{"COM1", nullptr, NoLinuxDevice, nullptr},
        MappingCase{"-1", nullptr, NoLinuxDevice, nullptr},
        MappingCase{"", nullptr, NoLinuxDevice, nullptr}));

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
      {"../../../bus/usb-serial/drivers/pl2303/", false},
      {"pl2303", false},
      {"/pl2303", true},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinksToLinuxDriver(c.target, strlen(c.target), "pl2303"), c.is_pl2303) << c.target;
  }
  // readlink's result carries no NUL: only `length` bytes count.
  const char longer[] = "../drivers/pl2303-and-more";
  EXPECT_TRUE(LinksToLinuxDriver(longer, strlen("../drivers/pl2303"), "pl2303"));
}

}  // namespace
