// SPDX-License-Identifier: MIT
// The port-name tables: COMn: to Linux's fixed devices and to Windows'
// device namespace, and the sysfs link that names a Linux device's driver.
#include "port_names.h"

#include <string.h>

namespace {

constexpr unsigned MaxComDigits = 9;  // keeps every number inside 32 bits

// Copies the text without its NUL to `end`; returns the new end.
char* AppendText(char* end, const char* text) {
  while (*text != '\0') *end++ = *text++;
  return end;
}

// Writes the decimal digits of `number` (at most 10) at `end`; returns the
// new end.
char* AppendDecimal(char* end, unsigned number) {
  char digits[10];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (count != 0) *end++ = digits[--count];
  return end;
}

// Writes prefix + decimal number + NUL. Every result fits the capacity: the
// longest is "\\.\COM" + 9 digits.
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
  } ranges[] = {
      {99, LinuxUart, "/dev/ttyS"},
      {199, LinuxUsbSerial, "/dev/ttyUSB"},
      {299, LinuxUsbModem, "/dev/ttyACM"},
      // The PL011 UARTs of ARM boards: a Raspberry Pi's pin header, say.
      {399, LinuxArmUart, "/dev/ttyAMA"},
  };
  // Each range starts after the one before it, the first at COM1; its first
  // number is device 0.
  unsigned first_number = 1;
  for (const auto& range : ranges) {
    if (number <= range.last_number) {
      FormatDevicePath(range.prefix, number - first_number, path);
      return range.kind;
    }
    first_number = range.last_number + 1;
  }
  return NoLinuxDevice;
}

bool MapWin32DevicePath(const char* port_name, char (&path)[DevicePathCapacity]) {
  unsigned number = 0;
  if (!ParseComPortNumber(port_name, &number)) return false;
  FormatDevicePath("\\\\.\\COM", number, path);
  return true;
}

void FormatLinuxDriverLink(unsigned device_major, unsigned device_minor, char (&link)[DriverLinkCapacity]) {
  char* end = AppendText(link, "/sys/dev/char/");
  end = AppendDecimal(end, device_major);
  *end++ = ':';
  end = AppendDecimal(end, device_minor);
  *AppendText(end, "/device/driver") = '\0';
}

bool LinksToLinuxDriver(const char* target, size_t length, const char* driver) {
  size_t driver_length = strlen(driver);
  if (length < driver_length + 1) return false;
  const char* tail = target + length - driver_length;
  return tail[-1] == '/' && memcmp(tail, driver, driver_length) == 0;
}
