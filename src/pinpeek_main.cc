// SPDX-License-Identifier: MIT
// Entry point: settings from the command line, then one probe run.
#include "pinpeek.h"
#include "probe_settings.h"

int main(int argc, char** argv) {
  // A program may be started with no arguments at all, not even its name.
  int count = argc > 0 ? argc - 1 : 0;
  const char* const* arguments = argc > 0 ? argv + 1 : argv;
  const ProbeSettings settings = ParseCommandLine(count, arguments);
  return RunProbe(settings);
}
