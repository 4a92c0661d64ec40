// SPDX-License-Identifier: MIT
// The two things the tool asks of a serial driver. One implementation per
// platform (serial_port-linux.cc, serial_port-win32.cc), chosen by the build.
#ifndef PINPEEK_SERIAL_PORT_H_
#define PINPEEK_SERIAL_PORT_H_

#include <stdint.h>

#include "modem_status.h"

// An open port: a file descriptor on Linux, a HANDLE on Windows.
using SerialHandle = intptr_t;

// Opens the device that `port_name` names (as ProbeSettings holds it: "12"
// for COM12:), for reading and writing and not shared with other programs.
// The tool itself sets nothing on the port, but the kernel may: on Linux the
// first open of a port whose stored speed is not 0 (B0) raises DTR and RTS,
// and its last close drops them when HUPCL is set. The caller never closes
// the handle.
bool OpenSerialPort(const char* port_name, SerialHandle* port);

// Reads the port's modem-status bits (ModemCtsOn and the others) once. The
// handle is of no further use afterwards: the Linux layer closes it then,
// when nothing waits in its output queue, so that a USB adapter's drain
// delay does not hold up the end of the run; otherwise, and on Windows, the
// end of the process releases it.
bool ReadModemStatus(SerialHandle port, uint32_t* modem_status);

#endif  // PINPEEK_SERIAL_PORT_H_
