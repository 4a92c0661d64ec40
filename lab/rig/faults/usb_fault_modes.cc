// SPDX-License-Identifier: MIT
// The usb-faults and usb-faults-soak modes: the unplug at instants across a
// run on every adapter and on cdc_acm (a few each for CI, every instant for
// the soak), then many callers on the adapter the registry marks.
#include <cerrno>
#include <iterator>
#include <string>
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

// The adapter's port let go while the callers run, and opened again after.
void ReleaseAdapter(void* context) {
  Adapter* a = static_cast<Adapter*>(context);
  CloseQuickly(a->held);
  a->held = -1;
}

int ReopenAdapter(void* context) {
  Adapter* a = static_cast<Adapter*>(context);
  a->held = OpenUsbPort(a->path);
  return a->held;
}

// Runs per caller where every run's close can be the last: each may sleep
// a drain delay of up to 2 s where the tool's close would not cut it short.
constexpr int AloneRunsPerCaller = 25;

int RunUsbFaults(Sweep sweep) {
  LoadModuleStage("drivers");
  std::vector<Adapter> adapters = StartAdapters();
  RunUnplugInstants(&adapters, sweep);
  Adapter* contended = AdapterInRole(&adapters, Contended);
  // The rig holds the port (raw, speed 0), so every run's open and close is
  // neither the first nor the last.
  HoldPortOpen(contended);
  contended->state->status_mode = StatusMode::Answer;
  // pl2303's drain delay is 2 s at 1200 baud, far above a run's time; at
  // 9600 it is 267 ms, which 8 callers on a busy host reach without it.
  const struct {
    const char* label;
    speed_t speed;
    long drain_delay_ms;
  } alone[] = {{.label = "_alone_1200_baud", .speed = B1200, .drain_delay_ms = 2000},
               {.label = "_alone_9600_baud", .speed = B9600, .drain_delay_ms = 0}};
  AnnounceCases(ContentionVerdicts * (1 + std::size(alone)));
  RunContention({.label = contended->chip->name, .argument = contended->com.substr(3), .com = contended->com,
                 .held = contended->held, .set_cts = SetAdapterCts, .context = contended,
                 .report_lag_ms = StatusPacketLagMs});
  // With no other holder, every run's close can be the last: the drain
  // delay is in play, at a speed where it is 2 s and one where it is the
  // driver's 10 x 256 / baud s.
  for (const auto& run : alone) {
    LeaveClosed(contended, run.speed);
    contended->held = OpenUsbPort(contended->path);
    const std::string label = std::string(contended->chip->name) + run.label;
    RunContention({.label = label.c_str(), .argument = contended->com.substr(3), .com = contended->com,
                   .runs_per_caller = AloneRunsPerCaller, .held = contended->held, .set_cts = SetAdapterCts,
                   .context = contended, .report_lag_ms = StatusPacketLagMs, .release = ReleaseAdapter,
                   .reopen = ReopenAdapter, .drain_delay_ms = run.drain_delay_ms});
  }
  return Result();
}

}  // namespace

int UsbFaults() { return RunUsbFaults(Sweep::Few); }
int UsbFaultsSoak() { return RunUsbFaults(Sweep::Every); }
