// SPDX-License-Identifier: MIT
// Windows' port-name table: COMn: to the device namespace, where every COM
// port is reached.
#include "port_names-win32.h"

namespace {

constexpr char Win32DevicePrefix[] = "\\\\.\\COM";

// The longest path any table makes is this one of 9 digits.
static_assert(DevicePathCapacity == sizeof Win32DevicePrefix - 1 + MaxComDigits + 1,
              "DevicePathCapacity is the longest path: \\\\.\\COM, 9 digits, NUL");

}  // namespace

bool MapWin32DevicePath(const char* port_name, char (&path)[DevicePathCapacity]) {
  unsigned number = 0;
  if (!ParseComPortNumber(port_name, &number)) return false;
  FormatDevicePath(Win32DevicePrefix, number, path);
  return true;
}
