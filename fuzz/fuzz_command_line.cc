// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes become an argument list (split at NUL bytes),
// which goes through ParseCommandLine and both port-name tables. Each
// expectation is worked out here on its own, from the rules, not from the
// code under test:
// - PortName is the last argument that starts with a digit 1 to 9 (that very
//   argument, not a copy), or "1" when there is none;
// - the report is off exactly when some switch's second character is n or N;
// - each name (the parsed one and every raw argument) reaches exactly the
//   device (and, on Linux, the kind of device) its number gives on Linux
//   and on Win32, or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "port_names-linux.h"
#include "port_names-win32.h"
#include "probe_settings.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The COM number a name stands for: 1 to 9 decimal digits, no leading zero,
// nothing else. 0 when the name is no number.
unsigned long ComNumber(const std::string& name) {
  if (name.empty() || name.size() > 9 || name[0] == '0') return 0;
  for (char c : name) {
    if (c < '0' || c > '9') return 0;
  }
  return std::strtoul(name.c_str(), nullptr, 10);
}

struct LinuxDevice {
  std::string path;  // "" when the name is no Linux device
  LinuxDeviceKind kind;
};

LinuxDevice ExpectedLinuxDevice(const std::string& name) {
  unsigned long number = ComNumber(name);
  if (number >= 1 && number <= 99) return {"/dev/ttyS" + std::to_string(number - 1), LinuxUart};
  if (number >= 100 && number <= 199) return {"/dev/ttyUSB" + std::to_string(number - 100), LinuxUsbSerial};
  if (number >= 200 && number <= 299) return {"/dev/ttyACM" + std::to_string(number - 200), LinuxUsbModem};
  if (number >= 300 && number <= 399) return {"/dev/ttyAMA" + std::to_string(number - 300), LinuxArmUart};
  if (number >= 400 && number <= 499) return {"/dev/pinpeek/" + std::to_string(number), LinuxPinpeekLink};
  return {"", NoLinuxDevice};
}

// "" when the name is no Win32 device.
std::string ExpectedWin32Path(const std::string& name) {
  return ComNumber(name) != 0 ? "\\\\.\\COM" + name : "";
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

  ProbeSettings settings = ParseCommandLine(static_cast<int>(argv.size()), argv.data());

  const char* expected_port_name = nullptr;
  bool quiet_switch = false;
  for (size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    if (!argument.empty() && argument[0] >= '1' && argument[0] <= '9') expected_port_name = argv[index];
    bool is_switch = !argument.empty() && (argument[0] == '/' || (argument[0] == '-' && argument.size() >= 2));
    if (is_switch && argument.size() >= 2 && (argument[1] == 'n' || argument[1] == 'N')) quiet_switch = true;
  }
  if (expected_port_name != nullptr) {
    Check(settings.PortName == expected_port_name);
  } else {
    Check(std::strcmp(settings.PortName, "1") == 0);
  }
  Check(settings.ShowReport == !quiet_switch);

  std::vector<std::string> names = {settings.PortName};
  names.insert(names.end(), arguments.begin(), arguments.end());
  for (const std::string& name : names) {
    char linux_path[DevicePathCapacity];
    char win32_path[DevicePathCapacity];
    LinuxDeviceKind linux_kind = MapLinuxDevicePath(name.c_str(), linux_path);
    bool win32_mapped = MapWin32DevicePath(name.c_str(), win32_path);
    LinuxDevice expected = ExpectedLinuxDevice(name);
    Check(linux_kind == expected.kind);
    Check((linux_kind != NoLinuxDevice ? std::string(linux_path) : std::string()) == expected.path);
    Check((win32_mapped ? std::string(win32_path) : std::string()) == ExpectedWin32Path(name));
  }
  return 0;
}
