// SPDX-License-Identifier: MIT
// The usb-figures mode, the figures of BENCHMARKS.md's USB section: how
// long a run takes on each registered adapter, pinpeek the port's only
// opener, and, on the adapter the registry marks, how soon the first read
// after a change made while the port was closed is right. What the kernel
// does is noted; each adapter's case is that every timed run ended as the
// tool must, with CTS asserted and the quiet switch.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "chips/registry.h"
#include "common/kernel_modules.h"
#include "common/lab_report.h"
#include "common/rig_modes.h"
#include "common/run_report.h"
#include "usb/usb_case_engine.h"

namespace {

// pinpeek's run time as the port's only opener, nothing changed between
// runs: the median and range of `runs` runs.
struct Timing {
  long median, low, high;
  int wrong;  // runs that did not end as the tool must: 1, nothing written
};

Timing TimeRuns(Adapter* a, speed_t speed, int runs) {
  a->state->status_mode = StatusMode::Answer;
  LeaveClosed(a, speed);
  std::vector<long> times;
  int wrong = 0;
  for (int i = 0; i < runs; ++i) {
    long started = NowMs();
    Run run = RunProgram(UsbLauncher(), {a->com.substr(3), "/n"});
    times.push_back(NowMs() - started);
    if (!RunProblem(run, 1, "").empty()) ++wrong;
  }
  std::sort(times.begin(), times.end());
  if (cfgetospeed(&a->saved) != speed) {
    Note("%s keeps no speed %s: the port was saved at termios speed code %u", a->chip->driver,
         speed == B0 ? "0" : "asked for", static_cast<unsigned>(cfgetospeed(&a->saved)));
  }
  HoldPortOpen(a);
  return {times[times.size() / 2], times.front(), times.back(), wrong};
}

long NowUs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000L + now.tv_nsec / 1000;
}

// Trial `trial` of a first-read measurement: the driver's state is made
// opposite to what the chip then reports while the port is closed, saved at
// `speed`; the chip's packet is waiting before the next open. Returns the
// lines the chip reports.
int ChangeWhileClosed(Adapter* a, speed_t speed, int trial) {
  int lines = trial % 2 == 0 ? Cts : 0;
  a->state->status_mode = StatusMode::Answer;
  HoldPortOpen(a);
  SetAdapterLines(a->state, lines ^ Cts);
  WaitForLines(a->held, lines ^ Cts);
  LeaveClosed(a, speed);
  SetAdapterLines(a->state, lines);
  usleep(20000);
  return lines;
}

// The first reading after a change while the port was closed: the rig
// opens the port as pinpeek does and reads the lines at once, then again
// until they are true. Reports how often the first read was right and how
// long after the open the driver's state became true.
void ProbeFirstRead(Adapter* a, speed_t speed, const char* label, int trials) {
  int right = 0;
  std::vector<long> true_after_us;
  for (int trial = 0; trial < trials; ++trial) {
    int lines = ChangeWhileClosed(a, speed, trial);
    int port = open(a->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (port < 0) Fail("open for the first-read probe");
    long after_open = NowUs();
    int first = InputLines(port);
    if (first == lines) ++right;
    long became_true = -1;
    for (long now = NowUs(); now - after_open < 200000; now = NowUs()) {
      if (InputLines(port) == lines) {
        became_true = now - after_open;
        break;
      }
    }
    true_after_us.push_back(first == lines ? 0 : became_true);

    CloseQuickly(port);
  }
  std::sort(true_after_us.begin(), true_after_us.end());
  std::string all;
  for (long us : true_after_us) all += " " + std::to_string(us);
  Note("%s first read after a change while closed, saved %s: right at once in %d of %d; true after (us):%s",
       a->chip->name, label, right, trials, all.c_str());
  HoldPortOpen(a);
}

// The same with pinpeek as the first opener: how often its reading was
// the chip's present state.
void ToolFirstReads(Adapter* a, speed_t speed, const char* label, int trials) {
  int right = 0;
  for (int trial = 0; trial < trials; ++trial) {
    int lines = ChangeWhileClosed(a, speed, trial);
    Run run = RunProgram(UsbLauncher(), {a->com.substr(3), "/n"});
    if (run.status == (lines ? 1 : 0)) ++right;
  }
  Note("%s first read by pinpeek after a change while closed, saved %s: right in %d of %d", a->chip->name, label,
       right, trials);
  HoldPortOpen(a);
}

}  // namespace

int UsbFigures() {
  LoadModuleStage("drivers");
  std::vector<Adapter> adapters = StartAdapters();
  AnnounceCases(adapters.size());
  // The registry as this run has it, so that the figures' record names
  // each chip and its role (bench/usb_figures.py).
  for (const Adapter& a : adapters) Note("adapter %s", AdapterLine(*a.registered).c_str());
  // Each adapter's median run times, at 9600 and saved at speed 0.
  const Adapter* measured = AdapterInRole(&adapters, FirstReadMeasured);
  const Adapter* reference = AdapterInRole(&adapters, RunTimeReference);
  Timing measured_timing[2] = {}, reference_timing[2] = {};
  for (Adapter& a : adapters) {
    HoldPortOpen(&a);
    SetAdapterLines(a.state, Cts);
    Timing at_9600 = TimeRuns(&a, B9600, 9);
    Timing at_0 = TimeRuns(&a, B0, 9);
    Note("%s run time, pinpeek the only opener: at 9600 median %ld ms (%ld-%ld), saved at speed 0 median %ld ms (%ld-%ld)",
         a.chip->name, at_9600.median, at_9600.low, at_9600.high, at_0.median, at_0.low, at_0.high);
    const int wrong = at_9600.wrong + at_0.wrong;
    Report((std::string(a.chip->name) + "_timed_runs_read_cts").c_str(),
           wrong == 0 ? "" : std::to_string(wrong) + " of 18 timed runs did not end 1 with nothing written");
    if (&a == measured) {
      measured_timing[0] = at_9600;
      measured_timing[1] = at_0;
      ProbeFirstRead(&a, B0, "at speed 0", 40);
      ProbeFirstRead(&a, B9600, "at 9600", 10);
      ToolFirstReads(&a, B0, "at speed 0", 20);
      ToolFirstReads(&a, B9600, "at 9600", 10);
    }
    if (&a == reference) {
      reference_timing[0] = at_9600;
      reference_timing[1] = at_0;
    }
  }
  Note("%s against %s, median run time: at 9600 %.1fx, saved at speed 0 %.1fx", measured->chip->name,
       reference->chip->name,
       reference_timing[0].median > 0 ? static_cast<double>(measured_timing[0].median) / reference_timing[0].median
                                      : 0.0,
       reference_timing[1].median > 0 ? static_cast<double>(measured_timing[1].median) / reference_timing[1].median
                                      : 0.0);
  return Result();
}
