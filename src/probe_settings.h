// SPDX-License-Identifier: MIT
// The run's settings and the command-line rules that fill them.
#ifndef PINPEEK_PROBE_SETTINGS_H_
#define PINPEEK_PROBE_SETTINGS_H_

struct ProbeSettings {
  // The port's name without the "COM" before it and the ":" after it: the
  // last port argument itself, where the platform put it, so "12" stands for
  // COM12:. Not copied, so an argument of any length is taken whole. "1"
  // (COM1:) when there is no port argument.
  const char* PortName;
  bool ShowReport;  // false only suppresses the report line
};

// Applies the argument rules to `arguments` (without the program's own name).
// Never fails and never writes: arguments that match no rule are passed over.
// PortName points into `arguments`, which must outlive the settings.
ProbeSettings ParseCommandLine(int count, const char* const* arguments);

#endif  // PINPEEK_PROBE_SETTINGS_H_
