// SPDX-License-Identifier: MIT
// What every platform's port-name table shares: the COM number a name
// gives, and the device path's room and form. Each platform's table is its
// own file (port_names-linux.h, port_names-win32.h); pure text work, so
// every table builds and is tested on every host.
//
// A port name here is what ProbeSettings::PortName holds: the name without
// "COM" before it and ":" after it, so "12" stands for COM12:.
#ifndef PINPEEK_PORT_NAMES_H_
#define PINPEEK_PORT_NAMES_H_

#include <stddef.h>

// The most digits a COM number has: keeps every number inside 32 bits.
constexpr unsigned MaxComDigits = 9;

// Longest device path any table produces, NUL included: "\\.\COM" and
// 9 digits (port_names-win32.cc checks it).
constexpr size_t DevicePathCapacity = 17;

// A decimal number (no leading zero, at most MaxComDigits digits) and
// nothing else yields the number; any other name yields false.
bool ParseComPortNumber(const char* port_name, unsigned* number);

// Writes `prefix` and then `number` in decimal, NUL-terminated, as a
// device path.
void FormatDevicePath(const char* prefix, unsigned number, char (&path)[DevicePathCapacity]);

#endif  // PINPEEK_PORT_NAMES_H_
