// SPDX-License-Identifier: MIT
// Linux's port-name table: which device a port name stands for there.
#ifndef PINPEEK_PORT_NAMES_LINUX_H_
#define PINPEEK_PORT_NAMES_LINUX_H_

#include "port_names.h"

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

#endif  // PINPEEK_PORT_NAMES_LINUX_H_
