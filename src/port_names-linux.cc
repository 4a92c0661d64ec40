// SPDX-License-Identifier: MIT
// Linux's port-name table: COMn: to the fixed devices and to udev's links.
#include "port_names-linux.h"

namespace {

// The Linux table's paths are at most "/dev/pinpeek/" and 3 digits, no
// longer than the Windows one of 9 (port_names_test.cc).
constexpr char LinkPrefix[] = "/dev/pinpeek/";
static_assert(sizeof LinkPrefix - 1 + 3 + 1 <= DevicePathCapacity, "a link's path fits: 3 digits, NUL");

}  // namespace

LinuxDeviceKind MapLinuxDevicePath(const char* port_name, char (&path)[DevicePathCapacity]) {
  unsigned number = 0;
  if (!ParseComPortNumber(port_name, &number)) return NoLinuxDevice;
  const struct {
    unsigned last_number;
    LinuxDeviceKind kind;
    const char* prefix;
    unsigned first_device;  // the device number of the range's first COM number
  } ranges[] = {
      {99, LinuxUart, "/dev/ttyS", 0},
      {199, LinuxUsbSerial, "/dev/ttyUSB", 0},
      {299, LinuxUsbModem, "/dev/ttyACM", 0},
      // The PL011 UARTs of ARM boards: a Raspberry Pi's pin header, say.
      {399, LinuxArmUart, "/dev/ttyAMA", 0},
      // A udev rule's SYMLINK+="pinpeek/400" is COM400: the link keeps
      // the number typed, under a name no kernel gives a device.
      {499, LinuxPinpeekLink, LinkPrefix, 400},
  };
  // Each range starts after the one before it, the first at COM1.
  unsigned first_number = 1;
  for (const auto& range : ranges) {
    if (number <= range.last_number) {
      FormatDevicePath(range.prefix, number - first_number + range.first_device, path);
      return range.kind;
    }
    first_number = range.last_number + 1;
  }
  return NoLinuxDevice;
}
