// SPDX-License-Identifier: MIT
#include "probe_settings.h"

#include <string.h>

namespace {

const char DefaultPortName[] = "COM1:";

// Argument is a switch: "/" first, or "-" first with at least one more byte.
bool IsSwitch(const char* argument) {
  return argument[0] == '/' || (argument[0] == '-' && argument[1] != '\0');
}

bool IsQuietSwitch(const char* argument) {
  char letter = argument[1];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  return letter == 'N';
}

bool IsPortArgument(const char* argument) {
  return argument[0] >= '1' && argument[0] <= '9';
}

}  // namespace

ProbeSettings ParseCommandLine(int count, const char* const* arguments) {
  ProbeSettings settings;
  memcpy(settings.PortName, DefaultPortName, sizeof DefaultPortName);
  settings.ShowReport = true;

  for (int index = 0; index < count; ++index) {
    const char* argument = arguments[index];
    if (IsSwitch(argument)) {
      if (IsQuietSwitch(argument)) settings.ShowReport = false;
    } else if (IsPortArgument(argument)) {
      size_t length = strlen(argument);
      // No real command line carries a longer argument; keeping the earlier
      // name beats opening a truncated one.
      if (length > MaxArgumentLength) continue;
      memcpy(settings.PortName, "COM", 3);
      memcpy(settings.PortName + 3, argument, length);
      memcpy(settings.PortName + 3 + length, ":", 2);
    }
  }
  return settings;
}
