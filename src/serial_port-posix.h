// SPDX-License-Identifier: MIT
// What the POSIX serial layers share, private to them: the open of a device
// path, and the port then kept off the standard streams and locked, for a
// layer's OpenSerialPort. serial_port-posix.cc holds them, with the one
// TIOCMGET that is every POSIX layer's ReadModemStatus.
#ifndef PINPEEK_SERIAL_PORT_POSIX_H_
#define PINPEEK_SERIAL_PORT_POSIX_H_

#include "serial_port.h"

// Opens the device at `path` for reading and writing, without waiting for
// carrier and without making it the controlling terminal. Returns the
// descriptor, or -1.
int OpenPosixDevice(const char* path);

// Moves the open port off descriptors 0-2 and takes its lock unshared.
// Where either fails it returns false with the port still open, on the
// descriptor `port` now names, for the layer's own close: the layer knows
// how its driver's last close must be made.
bool SecurePosixPort(SerialPort* port);

#endif  // PINPEEK_SERIAL_PORT_POSIX_H_
