// SPDX-License-Identifier: MIT
#include "port_names.h"

#include <string.h>

namespace {

constexpr unsigned MaxComDigits = 9;  // keeps every number inside 32 bits

// Writes prefix + decimal number + NUL. Every result fits the capacity: the
// longest is "\\.\COM" + 9 digits.
void FormatDevicePath(const char* prefix, unsigned number, char (&path)[DevicePathCapacity]) {
  size_t length = strlen(prefix);
  memcpy(path, prefix, length);
  char digits[MaxComDigits];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (count != 0) path[length++] = digits[--count];
  path[length] = '\0';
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

bool MapLinuxDevicePath(const char* port_name, char (&path)[DevicePathCapacity]) {
  unsigned number = 0;
  if (!ParseComPortNumber(port_name, &number)) return false;
  const char* prefix = nullptr;
  unsigned index = 0;
  if (number <= 99) {
    prefix = "/dev/ttyS";
    index = number - 1;
  } else if (number <= 199) {
    prefix = "/dev/ttyUSB";
    index = number - 100;
  } else if (number <= 299) {
    prefix = "/dev/ttyACM";
    index = number - 200;
  } else if (number <= 399) {
    // The PL011 UARTs of ARM boards: a Raspberry Pi's pin header, say.
    prefix = "/dev/ttyAMA";
    index = number - 300;
  } else {
    return false;
  }
  FormatDevicePath(prefix, index, path);
  return true;
}

bool MapWin32DevicePath(const char* port_name, char (&path)[DevicePathCapacity]) {
  unsigned number = 0;
  if (!ParseComPortNumber(port_name, &number)) return false;
  FormatDevicePath("\\\\.\\COM", number, path);
  return true;
}
