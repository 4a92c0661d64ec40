// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes become an argument list (split at NUL bytes),
// which goes through ParseCommandLine and both port-name tables. Checks the
// promises that hold for any input:
// - PortName is "1" or one of the arguments whole;
// - the report is off exactly when some switch's second character is n or N;
// - the Linux table yields only its own device paths, Win32 only "\\.\COM"
//   + a number, and both agree on which names are ports at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "port_names.h"
#include "probe_settings.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsDecimal(const char* text, bool allow_leading_zero) {
  if (*text == '\0' || (!allow_leading_zero && text[0] == '0' && text[1] != '\0')) return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

bool IsLinuxTablePath(const char* path) {
  const struct {
    const char* prefix;
    long last;
  } families[] = {{"/dev/ttyS", 98}, {"/dev/ttyUSB", 99}, {"/dev/ttyACM", 99}, {"/dev/ttyAMA", 99}};
  for (const auto& family : families) {
    size_t length = std::strlen(family.prefix);
    if (std::strncmp(path, family.prefix, length) != 0) continue;
    const char* number = path + length;
    if (IsDecimal(number, false) && std::strlen(number) <= 2 && std::atol(number) <= family.last) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size != 0) arguments.push_back(current);
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());

  static ProbeSettings settings;
  settings = ParseCommandLine(static_cast<int>(argv.size()), argv.data());

  std::string port_name = settings.PortName;
  bool from_argument = false;
  bool quiet_switch = false;
  for (const std::string& argument : arguments) {
    if (argument == port_name) from_argument = true;
    bool is_switch = !argument.empty() && (argument[0] == '/' || (argument[0] == '-' && argument.size() >= 2));
    if (is_switch && argument.size() >= 2 && (argument[1] == 'n' || argument[1] == 'N')) quiet_switch = true;
  }
  Check(port_name == "1" || from_argument);
  Check(settings.ShowReport == !quiet_switch);

  // The tables, on the parsed name and on each raw argument.
  std::vector<std::string> names = {port_name};
  names.insert(names.end(), arguments.begin(), arguments.end());
  for (const std::string& name : names) {
    char linux_path[DevicePathCapacity];
    char win32_path[DevicePathCapacity];
    bool linux_mapped = MapLinuxDevicePath(name.c_str(), linux_path);
    bool win32_mapped = MapWin32DevicePath(name.c_str(), win32_path);
    if (linux_mapped) {
      Check(IsLinuxTablePath(linux_path));
      Check(win32_mapped);
    }
    if (win32_mapped) {
      Check(std::strncmp(win32_path, "\\\\.\\COM", 7) == 0 && IsDecimal(win32_path + 7, false));
      // The number is the name itself.
      Check(name == win32_path + 7);
    }
  }
  return 0;
}
