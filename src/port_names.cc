// SPDX-License-Identifier: MIT
// What the port-name tables share: a name's COM number, and the device
// path made from a prefix and a number.
#include "port_names.h"

#include "text_append.h"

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

void FormatDevicePath(const char* prefix, unsigned number, char (&path)[DevicePathCapacity]) {
  *AppendDecimal(AppendText(path, prefix), number) = '\0';
}
