// SPDX-License-Identifier: MIT
// What the POSIX serial layers share, private to them: the open of a device
// path, and the step that keeps it off the standard streams and locks it,
// for a layer's OpenSerialPort. serial_port-posix.cc holds them, with the
// one TIOCMGET that is every POSIX layer's ReadModemStatus.
#ifndef PINPEEK_SERIAL_PORT_POSIX_H_
#define PINPEEK_SERIAL_PORT_POSIX_H_

#include "serial_port.h"

// Opens the device at `path` for reading and writing, without waiting for
// carrier and without making it the controlling terminal. Returns the
// descriptor, or -1 where it did not open.
int OpenPosixDevice(const char* path);

// Makes the open port the tool's alone: moves it off descriptors 0-2 and
// takes its lock unshared. Returns whether both worked. The port stays open
// either way, on `port->handle` (moved or not), for the layer's own close:
// the layer knows how its driver's last close must be made.
bool LockPosixPort(SerialPort* port);

#endif  // PINPEEK_SERIAL_PORT_POSIX_H_
