// SPDX-License-Identifier: MIT
// The run's settings and the command-line rules that fill them.
#ifndef PINPEEK_PROBE_SETTINGS_H_
#define PINPEEK_PROBE_SETTINGS_H_

#include <stddef.h>

// Longest argument this build takes whole: 128 KiB including its NUL. Linux
// caps one argument at 32 pages (MAX_ARG_STRLEN): 128 KiB on 4 KiB pages,
// but 512 KiB on 16 KiB pages and 2 MiB on 64 KiB pages, so on those kernels
// a longer argument can arrive, and it is passed over. Windows allows a whole
// command line of 32767 characters.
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
