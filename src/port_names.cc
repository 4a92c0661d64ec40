// SPDX-License-Identifier: MIT
// The port-name tables: COMn: to Linux's fixed devices and to Windows'
// device namespace.
#include "port_names.h"

#include "text_append.h"

namespace {

constexpr unsigned MaxComDigits = 9;  // keeps every number inside 32 bits

// Windows' device namespace, where every COM port is reached.
constexpr char Win32DevicePrefix[] = "\\\\.\\COM";

// The longest path either table makes is the Windows one of 9 digits; the
// Linux table's are at most "/dev/pinpeek/" and 3 digits, as long
// (port_names_test.cc).
static_assert(DevicePathCapacity == sizeof Win32DevicePrefix - 1 + MaxComDigits + 1,
              "DevicePathCapacity is the longest path: \\\\.\\COM, 9 digits, NUL");
constexpr char LinkPrefix[] = "/dev/pinpeek/";
static_assert(sizeof LinkPrefix - 1 + 3 + 1 <= DevicePathCapacity, "a link's path fits: 3 digits, NUL");

void FormatDevicePath(const char* prefix, unsigned number, char (&path)[DevicePathCapacity]) {
  *AppendDecimal(AppendText(path, prefix), number) = '\0';
}

}  // namespace

bool ParseComPortNumber(const char* port_name, unsigned* number) {
  if (port_name[0] < '1' || port_name[0] > '9') return false;
  unsigned value = 0;
  unsigned count = 0;
  for (; port_name[count] >= '0' && port_name[count] <= '9'; ++count) {
    if (count == MaxComDigits) return false;
    value = value * 10 + static_cast<unsigned>(port_name[count] - '0');
  }
  if (port_name[count] != '\0') return false;
  *number = value;
  return true;
}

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

bool MapWin32DevicePath(const char* port_name, char (&path)[DevicePathCapacity]) {
  unsigned number = 0;
  if (!ParseComPortNumber(port_name, &number)) return false;
  FormatDevicePath(Win32DevicePrefix, number, path);
  return true;
}
