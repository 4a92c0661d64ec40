// SPDX-License-Identifier: MIT
// The port-name tables, as tables of cases.
#include "port_names-linux.h"
#include "port_names-win32.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <ostream>
#include <string>

namespace {

// Checks the Linux and the Windows port-name tables side by side in one program. Each row gives a
// port name and what both mappers must make of it, which separates a name of the wrong form,
// refused by both, from a number outside one platform's ranges: "500" is a device on Windows but
// not on Linux. A second test measures the longest paths the mappers write against the buffer they
// share.
struct MappingCase {
  const char* port_name;
  const char* linux_path;  // nullptr: no device
  LinuxDeviceKind linux_kind;
  const char* win32_path;  // nullptr: no device
};

// A failing row is named by its fields, not by its bytes.
void PrintTo(const MappingCase& c, std::ostream* out) {
  *out << "port name " << testing::PrintToString(std::string(c.port_name)) << ": Linux "
       << (c.linux_path != nullptr ? c.linux_path : "(no device)") << " (kind " << c.linux_kind << "), Win32 "
       << (c.win32_path != nullptr ? c.win32_path : "(no device)");
}

class PortNameMappingTest : public testing::TestWithParam<MappingCase> {};

// `path` is read only when the mapping succeeded, since a mapper that refuses a name leaves the
// buffer unwritten. The std::string result also makes EXPECT_EQ compare text and not pointers.
std::string Describe(bool mapped, const char* path) {
  return mapped ? std::string(path) : std::string("(no device)");
}

TEST_P(PortNameMappingTest, MapsToTheFixedDevice) {
  const MappingCase& c = GetParam();
  char path[DevicePathCapacity];
  LinuxDeviceKind kind = MapLinuxDevicePath(c.port_name, path);
  EXPECT_EQ(Describe(kind != NoLinuxDevice, path), c.linux_path ? c.linux_path : "(no device)") << c.port_name;
  EXPECT_EQ(kind, c.linux_kind) << c.port_name;
  // Reuses the buffer, so the Linux path has to be checked before this call overwrites it.
  bool mapped = MapWin32DevicePath(c.port_name, path);
  EXPECT_EQ(Describe(mapped, path), c.win32_path ? c.win32_path : "(no device)") << c.port_name;
}

// The rows sit on both sides of each Linux range's edge. "310" falls in the range that starts at
// 300, so it gives 310 - 300 + 0 = 10, ttyAMA10; "450" gives 450 - 400 + 400 = 450, the number
// typed. "4294967297" is refused at its tenth digit, before the value could overflow. Names such
// as "1/../ttyS0" begin with a digit but are refused for what follows, so no other text reaches a
// path.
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
        MappingCase{"400", "/dev/pinpeek/400", LinuxPinpeekLink, "\\\\.\\COM400"},
        MappingCase{"450", "/dev/pinpeek/450", LinuxPinpeekLink, "\\\\.\\COM450"},
        MappingCase{"499", "/dev/pinpeek/499", LinuxPinpeekLink, "\\\\.\\COM499"},
        MappingCase{"500", nullptr, NoLinuxDevice, "\\\\.\\COM500"},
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

// The buffer is as long as the longest path either table makes, and no
// longer: COM999999999's on Windows; on Linux every number is tried.
TEST(DevicePathCapacity, IsTheLongestPath) {
  char path[DevicePathCapacity];
  // Must stop the test on failure, as strlen would then read an unwritten buffer.
  ASSERT_TRUE(MapWin32DevicePath("999999999", path));
  const size_t longest_win32 = strlen(path) + 1;
  size_t longest_linux = 0;
  // The last Linux range ends at 499, so going to 1000 also covers numbers past it, which are
  // skipped.
  for (unsigned number = 1; number <= 1000; ++number) {
    if (MapLinuxDevicePath(std::to_string(number).c_str(), path) != NoLinuxDevice) {
      longest_linux = std::max(longest_linux, strlen(path) + 1);
    }
  }
  // Both sides come to 17: 7 characters of prefix, 9 digits and the NUL on Windows; 13, 3 digits
  // and the NUL for the /dev/pinpeek/ links. Shortening just one table's longest path would
  // therefore not change the result.
  EXPECT_EQ(std::max(longest_win32, longest_linux), DevicePathCapacity);
}

}  // namespace
