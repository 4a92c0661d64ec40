// SPDX-License-Identifier: MIT
// The usb-demo mode: the registry's demo adapter, whose CTS the rig
// toggles while pinpeek reports it.
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "common/kernel_modules.h"
#include "common/lab_report.h"
#include "common/rig_modes.h"
#include "common/run_report.h"
#include "common/tool_output.h"
#include "usb/usb_case_engine.h"
#include "chips/registry.h"

namespace {

// The chip as its maker writes it: "FT232R" for "ft232r".
std::string ChipModel(const char* name) {
  std::string model = name;
  for (char& c : model) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return model;
}

}  // namespace

int UsbDemo() {
  LoadModuleStage("drivers");
  std::vector<Adapter> adapters = StartAdapters();
  Adapter* shown = nullptr;
  for (Adapter& a : adapters) {
    if (a.registered->shown_in_demo) shown = &a;
  }
  if (shown == nullptr) {
    errno = ENODEV;
    Fail("no adapter of the registry is shown_in_demo");
  }
  HoldPortOpen(shown);
  const Launcher pinpeek = PinpeekLauncher();
  const std::vector<std::string> arguments = {shown->com.substr(3)};
  const std::string command = "pinpeek " + arguments[0];
  Demo("an %s adapter on %s (%s, %s); the gadget sets its CTS:", ChipModel(shown->chip->name).c_str(),
       shown->com.c_str(), shown->path.c_str(), shown->chip->driver);
  const std::string com_name = shown->com + ":";
  bool all_as_expected = true;
  for (int round = 0; round < 3; ++round) {
    SetAdapterLines(shown->state, Cts);
    WaitForLines(shown->held, Cts);
    all_as_expected &= ShowExpected("CTS asserted", command.c_str(), RunProgram(pinpeek, arguments), 1,
                                    ReportLine(com_name.c_str(), 1));
    SetAdapterLines(shown->state, 0);
    WaitForLines(shown->held, 0);
    all_as_expected &= ShowExpected("CTS clear", command.c_str(), RunProgram(pinpeek, arguments), 0,
                                    ReportLine(com_name.c_str(), 0));
  }
  return all_as_expected ? 0 : 1;
}
