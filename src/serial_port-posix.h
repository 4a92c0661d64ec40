// SPDX-License-Identifier: MIT
// What the POSIX serial layers share, private to them: the open of a device
// path, kept off the standard streams and locked, for a layer's
// OpenSerialPort. serial_port-posix.cc holds it, with the one TIOCMGET that
// is every POSIX layer's ReadModemStatus.
#ifndef PINPEEK_SERIAL_PORT_POSIX_H_
#define PINPEEK_SERIAL_PORT_POSIX_H_

// Opens the device at `path` for reading and writing, without waiting for
// carrier and without making it the controlling terminal, on a descriptor
// above 0-2, and takes its lock unshared. Returns the descriptor, or -1
// where any step fails (the descriptor of a port whose lock is refused is
// left for the process's end).
int OpenPosixPort(const char* path);

#endif  // PINPEEK_SERIAL_PORT_POSIX_H_
