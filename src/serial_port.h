// SPDX-License-Identifier: MIT
// The three things the tool asks of a serial driver, in the order a run asks
// them: open, read, close. One implementation per platform
// (serial_port-linux.cc with the POSIX part, serial_port-posix.cc;
// serial_port-win32.cc), chosen by the build.
#ifndef PINPEEK_SERIAL_PORT_H_
#define PINPEEK_SERIAL_PORT_H_

#include <stdint.h>

#include "modem_status.h"

// An open port, as the open hands it to the read and the close: the
// platform's handle, and the layer's plan for its close, which the open
// chose from what it learnt of the port's driver, so that every path closes
// a port the same way.
struct SerialPort {
  intptr_t handle;      // a file descriptor on Linux, a HANDLE on Windows
  uint32_t close_plan;  // the layer's own values; 0 where it has one way to close
};

// Opens the device that `port_name` names (as ProbeSettings holds it: "12"
// for COM12:), for reading and writing and not shared with other programs.
// The handle is never one of the standard streams, so that nothing meant for
// them can reach the port. The tool itself sets nothing on the port, but the
// kernel may: on Linux the first open of a port whose stored speed is not 0
// (B0) raises DTR and RTS, and its last close drops them when HUPCL is set.
// An open that fails part way has given up what it opened (as
// CloseSerialPort does) before it returns false.
bool OpenSerialPort(const char* port_name, SerialPort* port);

// Reads the port's modem-status bits (ModemCtsOn and the others) once.
bool ReadModemStatus(const SerialPort& port, uint32_t* modem_status);

// Gives the port up after its one read, whatever that read gave: closed
// now, or left for the end of the process to release (each layer says when
// and how). It changes no signal action, mask or timer of the process. The
// port is of no use after. No answer: the run ends the same either way.
void CloseSerialPort(const SerialPort& port);

#endif  // PINPEEK_SERIAL_PORT_H_
