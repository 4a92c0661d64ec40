// SPDX-License-Identifier: MIT
// The usb-demo mode: the registry's demo adapter, whose CTS the rig
// toggles while pinpeek reports it.
#include <string>
#include <vector>

#include "chips/registry.h"
#include "common/kernel_modules.h"
#include "common/lab_report.h"
#include "common/rig_modes.h"
#include "common/run_report.h"
#include "common/tool_output.h"
#include "usb/usb_case_engine.h"

// Each round changes CTS at the gadget, waits until the driver shows the change on the rig's own
// descriptor, and only then runs pinpeek, whose exit status and line must match.
int UsbDemo() {
  LoadModuleStage("drivers");
  std::vector<Adapter> adapters = StartAdapters();
  Adapter* shown = AdapterInRole(&adapters, ShownInDemo);
  // Comes before the rounds because WaitForLines reads through held, which is -1 while the port is
  // closed.
  HoldPortOpen(shown);
  const Launcher pinpeek = PinpeekLauncher();
  // Drops the "COM" prefix: "COM101" gives the argument "101".
  const std::vector<std::string> arguments = {shown->com.substr(3)};
  const std::string command = "pinpeek " + arguments[0];
  Note("demo: an %s adapter on %s (%s, %s); the gadget sets its CTS:", ChipModel(*shown->chip).c_str(),
       shown->com.c_str(), shown->path.c_str(), shown->chip->driver);
  const std::string com_name = shown->com + ":";
  constexpr int Rounds = 3;
  // Two checks a round, asserted and clear: 2 * 3 = 6.
  AnnounceCases(2 * Rounds);
  for (int round = 0; round < Rounds; ++round) {
    SetAdapterLines(shown->state, Cts);
    WaitForLines(shown->held, Cts);
    ShowExpected("CTS asserted", command.c_str(), RunProgram(pinpeek, arguments), 1, ReportLine(com_name.c_str(), 1));
    SetAdapterLines(shown->state, 0);
    // Without this wait, a driver that caches the lines could still give pinpeek the asserted
    // state.
    WaitForLines(shown->held, 0);
    ShowExpected("CTS clear", command.c_str(), RunProgram(pinpeek, arguments), 0, ReportLine(com_name.c_str(), 0));
  }
  return Result();
}
