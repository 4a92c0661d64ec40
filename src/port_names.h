// SPDX-License-Identifier: MIT
// Which device a port name stands for on each platform. Pure text work, so
// both tables build and are tested on every host.
//
// A port name here is what ProbeSettings::PortName holds: the name without
// "COM" before it and ":" after it, so "12" stands for COM12:.
#ifndef PINPEEK_PORT_NAMES_H_
#define PINPEEK_PORT_NAMES_H_

#include <stddef.h>

// Longest device path either table produces, NUL included: "\\.\COM" and
// 9 digits (port_names.cc checks it).
constexpr size_t DevicePathCapacity = 17;

// A decimal number (no leading zero, at most 9 digits) and nothing else
// yields the number; any other name yields false.
bool ParseComPortNumber(const char* port_name, unsigned* number);

// The kinds of Linux serial device the COM numbers reach.
enum LinuxDeviceKind {
  NoLinuxDevice = 0,
  LinuxUart,        // /dev/ttyS: 8250-family UARTs
  LinuxUsbSerial,   // /dev/ttyUSB: USB serial adapters (ftdi_sio, pl2303, ...)
  LinuxUsbModem,    // /dev/ttyACM: USB CDC ACM devices
  LinuxArmUart,     // /dev/ttyAMA: the PL011 UARTs of ARM boards
  LinuxPinpeekLink, // /dev/pinpeek: a udev rule's link to any of them
};

// COM1-COM99 are /dev/ttyS0-98, COM100-COM199 /dev/ttyUSB0-99,
// COM200-COM299 /dev/ttyACM0-99, COM300-COM399 /dev/ttyAMA0-99, and
// COM400-COM499 /dev/pinpeek/400-499, names no kernel gives a device, for
// the links a udev rule makes: writes the path and gives its kind. Any
// other name is no device: NoLinuxDevice.
LinuxDeviceKind MapLinuxDevicePath(const char* port_name, char (&path)[DevicePathCapacity]);

// COMn is opened as "\\.\COMn", the only spelling Windows accepts for
// COM10 and above. Any other name is no device: false.
bool MapWin32DevicePath(const char* port_name, char (&path)[DevicePathCapacity]);

#endif  // PINPEEK_PORT_NAMES_H_
