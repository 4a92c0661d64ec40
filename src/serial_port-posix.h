// SPDX-License-Identifier: MIT
// What the POSIX serial layers share, private to them: the open of a device
// path, kept off the standard streams and locked, for a layer's
// OpenSerialPort. serial_port-posix.cc holds it, with the one TIOCMGET that
// is every POSIX layer's ReadModemStatus.
#ifndef PINPEEK_SERIAL_PORT_POSIX_H_
#define PINPEEK_SERIAL_PORT_POSIX_H_

#include "serial_port.h"

// Opens the device at `path` for reading and writing, without waiting for
// carrier and without making it the controlling terminal, on a descriptor
// above 0-2, and takes its lock unshared; `port->handle` is the descriptor,
// -1 where the open itself failed. Returns whether every step worked. Where
// the move or the lock failed, the device is still open on that
// descriptor, for the layer's own close: the layer knows how its driver's
// last close must be made.
bool OpenPosixPort(const char* path, SerialPort* port);

#endif  // PINPEEK_SERIAL_PORT_POSIX_H_
