// SPDX-License-Identifier: MIT
// The usb-faults and usb-faults-soak modes: the unplug at instants across a
// run on every adapter and on cdc_acm (a few each for CI, every instant for
// the soak), then many callers on the adapter the registry marks.
#include <vector>

#include "chips/registry.h"
#include "common/kernel_modules.h"
#include "common/lab_report.h"
#include "common/rig_modes.h"
#include "faults/contention.h"
#include "faults/usb_unplug.h"
#include "usb/usb_case_engine.h"

namespace {

// The chip reports the line; its driver learns it from the chip's next
// status packet, so a read may give the state of a moment before.
constexpr long StatusPacketLagMs = 50;

void SetAdapterCts(bool asserted, void* context) {
  SetAdapterLines(static_cast<Adapter*>(context)->state, asserted ? Cts : 0);
}

int RunUsbFaults(Sweep sweep) {
  LoadModuleStage("drivers");
  std::vector<Adapter> adapters = StartAdapters();
  RunUnplugInstants(&adapters, sweep);
  Adapter* contended = AdapterInRole(&adapters, Contended);
  // The rig holds the port (raw, speed 0), so every run's open and close is
  // neither the first nor the last.
  HoldPortOpen(contended);
  contended->state->status_mode = StatusMode::Answer;
  AnnounceCases(ContentionVerdicts);
  RunContention({.label = contended->chip->name, .argument = contended->com.substr(3), .com = contended->com,
                 .held = contended->held, .set_cts = SetAdapterCts, .context = contended,
                 .report_lag_ms = StatusPacketLagMs});
  return Result();
}

}  // namespace

int UsbFaults() { return RunUsbFaults(Sweep::Few); }
int UsbFaultsSoak() { return RunUsbFaults(Sweep::Every); }
