// SPDX-License-Identifier: MIT
#include "port_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct MappingCase {
  const char* port_name;
  const char* linux_path;  // nullptr: no device
  const char* win32_path;  // nullptr: no device
};

class PortNameMappingTest : public testing::TestWithParam<MappingCase> {};

std::string Describe(bool mapped, const char* path) {
  return mapped ? std::string(path) : std::string("(no device)");
}

TEST_P(PortNameMappingTest, MapsToTheFixedDevice) {
  const MappingCase& c = GetParam();
  char path[DevicePathCapacity];
  bool mapped = MapLinuxDevicePath(c.port_name, path);
  EXPECT_EQ(Describe(mapped, path), c.linux_path ? c.linux_path : "(no device)") << c.port_name;
  mapped = MapWin32DevicePath(c.port_name, path);
  EXPECT_EQ(Describe(mapped, path), c.win32_path ? c.win32_path : "(no device)") << c.port_name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortNameMappingTest,
    testing::Values(
        MappingCase{"1", "/dev/ttyS0", "\\\\.\\COM1"},
        MappingCase{"2", "/dev/ttyS1", "\\\\.\\COM2"},
        MappingCase{"10", "/dev/ttyS9", "\\\\.\\COM10"},
        MappingCase{"99", "/dev/ttyS98", "\\\\.\\COM99"},
        MappingCase{"100", "/dev/ttyUSB0", "\\\\.\\COM100"},
        MappingCase{"199", "/dev/ttyUSB99", "\\\\.\\COM199"},
        MappingCase{"200", "/dev/ttyACM0", "\\\\.\\COM200"},
        MappingCase{"299", "/dev/ttyACM99", "\\\\.\\COM299"},
        MappingCase{"300", "/dev/ttyAMA0", "\\\\.\\COM300"},
        MappingCase{"310", "/dev/ttyAMA10", "\\\\.\\COM310"},
        MappingCase{"399", "/dev/ttyAMA99", "\\\\.\\COM399"},
        MappingCase{"400", nullptr, "\\\\.\\COM400"},
        MappingCase{"999999999", nullptr, "\\\\.\\COM999999999"},
        MappingCase{"1000000000", nullptr, nullptr},  // past 9 digits
        MappingCase{"4294967297", nullptr, nullptr},  // would wrap to 1
        MappingCase{"0", nullptr, nullptr},
        MappingCase{"01", nullptr, nullptr},
        MappingCase{"3x", nullptr, nullptr},
        MappingCase{"4 a", nullptr, nullptr},
        MappingCase{"5.txt", nullptr, nullptr},
        MappingCase{"1/../ttyS0", nullptr, nullptr},
        MappingCase{"1\\x", nullptr, nullptr},
        MappingCase{"1:", nullptr, nullptr},
        MappingCase{"COM1", nullptr, nullptr},
        MappingCase{"-1", nullptr, nullptr},
        MappingCase{"", nullptr, nullptr}));

}  // namespace
