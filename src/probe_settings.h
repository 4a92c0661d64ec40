// SPDX-License-Identifier: MIT
// The run's settings and the command-line rules that fill them.
#ifndef PINPEEK_PROBE_SETTINGS_H_
#define PINPEEK_PROBE_SETTINGS_H_

#include <stddef.h>

// Longest single argument any supported platform hands over: Linux caps one
// argument at 128 KiB including its terminating NUL (MAX_ARG_STRLEN), which is
// more than the whole 32767-character command line Windows allows.
constexpr size_t MaxArgumentLength = 131072 - 1;

// "COM" + argument + ":" + NUL.
constexpr size_t PortNameCapacity = 3 + MaxArgumentLength + 1 + 1;

struct ProbeSettings {
  char PortName[PortNameCapacity];  // device name, passed to the open as is
  bool ShowReport;                  // false only suppresses the report line
};

// Applies the argument rules to `arguments` (without the program's own name).
// Never fails and never writes: arguments that match no rule are passed over.
ProbeSettings ParseCommandLine(int count, const char* const* arguments);

#endif  // PINPEEK_PROBE_SETTINGS_H_
