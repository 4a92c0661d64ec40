// SPDX-License-Identifier: MIT
// The probe run: open the port, read CTS once, close it, report, give the
// exit status.
#ifndef PINPEEK_PINPEEK_H_
#define PINPEEK_PINPEEK_H_

#include "probe_settings.h"

enum ExitStatus {
  ExitClear = 0,               // CTS not asserted
  ExitAsserted = 1,            // CTS asserted
  ExitStatusReadFailed = 254,  // the port opened, its modem status could not be read
  ExitOpenFailed = 255,        // the port could not be opened
};

// Runs the probe (open, read, close, write) and returns the process's exit
// status. How and when a platform closes the port: CloseSerialPort.
int RunProbe(const ProbeSettings& settings);

#endif  // PINPEEK_PINPEEK_H_
