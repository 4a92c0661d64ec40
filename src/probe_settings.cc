// SPDX-License-Identifier: MIT
// ParseCommandLine: the argument rules, each argument by the first rule that fits.
#include "probe_settings.h"

namespace {

const char DefaultPortName[] = "1";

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
  settings.PortName = DefaultPortName;
  settings.ShowReport = true;

  for (int index = 0; index < count; ++index) {
    const char* argument = arguments[index];
    if (IsSwitch(argument)) {
      if (IsQuietSwitch(argument)) settings.ShowReport = false;
    } else if (IsPortArgument(argument)) {
      settings.PortName = argument;
    }
  }
  return settings;
}
