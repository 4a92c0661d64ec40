// SPDX-License-Identifier: MIT
// The contention run: the callers, the rig's toggles and their log, each
// run judged against the states the line held while it ran; and the
// uart-contention mode, on the 8250 in loopback.
#include "faults/contention.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "common/lab_files.h"
#include "common/lab_report.h"
#include "common/process_runner.h"
#include "common/rig_modes.h"
#include "common/run_report.h"
#include "common/tool_output.h"
#include "uart/uart_control.h"

namespace {

constexpr int Callers = 8;
// The rig's toggles come 1 to 30 ms apart, or, as often, 100 to 400 ms: the
// short gaps race the runs' reads, the long ones leave most runs one state
// to read, so that a run that reads the line wrong cannot pass.
constexpr int ShortGapUs[2] = {1000, 30000};
constexpr int LongGapUs[2] = {100000, 400000};
// The manual's example waits its turn: its runs follow one another, each a
// shell, flock(1) and pinpeek, so fewer show that none meets the lock.
constexpr int TurnTakingRunsPerCaller = 25;
constexpr int ContentionRunTimeoutMs = 10000;
// What a run ending 255 may take beyond the slowest reading at the least:
// well below the shortest drain delay a close can sleep (100 ms).
constexpr long SchedulingSlackMs = 50;

// One run as a caller saw it; in shared memory, written by the caller.
struct CallerRun {
  long started_ms, ended_ms;
  int status;            // -1: killed at the time limit
  std::optional<ToolEnding> ending;  // which of the tool's endings it was
  bool errors_written;
};

struct Toggle {
  long at_ms;
  bool asserted;
};

std::optional<ToolEnding> EndingOfRun(const Run& run, const ContendedPort& port) {
  const std::string name = port.com + ":";
  // The script's pinpeek runs with /n: its status alone tells.
  return EndingOf(run, name.c_str(), port.turn_taking_script.empty() ? EndingSeen::Line : EndingSeen::StatusAlone);
}

// Whether the line was `asserted` at some moment in [from, to], by the log
// (sorted by time; the state before the first toggle is `initial`).
bool HeldDuring(const std::vector<Toggle>& log, bool initial, long from, long to, bool asserted) {
  bool state = initial;
  for (const Toggle& t : log) {
    if (t.at_ms > to) break;
    if (t.at_ms < from) {
      state = t.asserted;
      continue;
    }
    if (state == asserted || t.asserted == asserted) return true;
    state = t.asserted;
  }
  return state == asserted;
}

}  // namespace

void RunContention(const ContendedPort& port) {
  const size_t total = static_cast<size_t>(Callers * port.runs_per_caller);
  void* shared = mmap(nullptr, sizeof(CallerRun) * total, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) Fail("mmap");
  CallerRun* runs = static_cast<CallerRun*>(shared);
  termios before;
  if (tcgetattr(port.held, &before) != 0) Fail("tcgetattr");
  const bool initial = false;
  port.set_cts(initial, port.context);
  usleep(50000);
  if (port.release != nullptr) port.release(port.context);

  // The callers first, then the toggling thread: no thread is forked.
  std::atomic<bool>* go = new (mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE,
                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0)) std::atomic<bool>(false);
  std::vector<pid_t> callers;
  for (int c = 0; c < Callers; ++c) {
    pid_t pid = fork();
    if (pid < 0) Fail("fork");
    if (pid == 0) {
      while (!*go) usleep(100);
      Launcher pinpeek = PinpeekLauncher();
      std::vector<std::string> arguments = {port.argument};
      if (!port.turn_taking_script.empty()) {
        pinpeek.command = {"/bin/sh", "-c", port.turn_taking_script};
        pinpeek.environment = {"PATH=/bin:/usr/bin"};
        arguments = {};
      }
      pinpeek.timeout_ms = ContentionRunTimeoutMs;
      for (int r = 0; r < port.runs_per_caller; ++r) {
        Run run = RunProgram(pinpeek, arguments);
        runs[c * port.runs_per_caller + r] = {.started_ms = run.started_ms, .ended_ms = run.ended_ms,
                                       .status = run.timed_out_ms ? -1 : run.status,
                                       .ending = EndingOfRun(run, port), .errors_written = !run.errors.empty()};
      }
      _exit(0);
    }
    callers.push_back(pid);
  }
  std::vector<Toggle> log;
  log.reserve(100000);
  std::atomic<bool> callers_done(false);
  std::thread toggler([&] {
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> short_gap(ShortGapUs[0], ShortGapUs[1]), long_gap(LongGapUs[0], LongGapUs[1]);
    std::bernoulli_distribution long_one(0.5);
    bool state = initial;
    while (!callers_done) {
      usleep(static_cast<useconds_t>(long_one(random) ? long_gap(random) : short_gap(random)));
      state = !state;
      // Logged before it is set and after: the line changes in between, so
      // the run that reads it at that moment is judged against both.
      long before_ms = NowMs();
      port.set_cts(state, port.context);
      log.push_back({.at_ms = before_ms, .asserted = state});
    }
  });
  long started = NowMs();
  *go = true;
  for (pid_t pid : callers) waitpid(pid, nullptr, 0);
  long wall = NowMs() - started;
  callers_done = true;
  toggler.join();

  // Judged against the log: a reading is a state the line held in the run
  // (from `report_lag_ms` before its start, for a driver whose report lags
  // the rig's change); a 255 is the lock's, while another run was in its
  // open-to-exit span.
  size_t collisions = 0, failed_reads = 0, hangs = 0, wrong = 0, lagged = 0, over_250_ms = 0;
  long slowest = 0, slowest_reading = 0, slowest_refused = 0;
  std::string first_wrong;
  for (size_t i = 0; i < total; ++i) {
    const CallerRun& r = runs[i];
    const long took = r.ended_ms - r.started_ms;
    slowest = std::max(slowest, took);
    over_250_ms += took > 250;
    if (r.status == 0 || r.status == 1) slowest_reading = std::max(slowest_reading, took);
    if (r.status == 255) slowest_refused = std::max(slowest_refused, took);
    std::string problem;
    if (r.status < 0) {
      ++hangs;
      problem = "did not end within the time limit";
    } else if (r.errors_written) {
      problem = "wrote to standard error";
    } else if (r.status == 254 || r.ending == ToolEnding::StatusReadFailed) {
      ++failed_reads;
      problem = "ended 254";
    } else if (r.ending == ToolEnding::OpenFailed && !port.turn_taking_script.empty()) {
      ++collisions;
      problem = "255, though the callers take turns";
    } else if (r.ending == ToolEnding::OpenFailed) {
      bool other_running = false;
      for (size_t j = 0; j < total && !other_running; ++j) {
        other_running = j != i && runs[j].started_ms <= r.ended_ms && runs[j].ended_ms >= r.started_ms;
      }
      if (other_running) {
        ++collisions;
      } else {
        problem = "255 with no other run at the same time";
      }
    } else if (r.ending == ToolEnding::ReportClear || r.ending == ToolEnding::ReportAsserted) {
      const bool asserted = r.status == 1;
      if (!HeldDuring(log, initial, r.started_ms, r.ended_ms, asserted)) {
        if (port.report_lag_ms > 0 &&
            HeldDuring(log, initial, r.started_ms - port.report_lag_ms, r.ended_ms, asserted)) {
          ++lagged;
        } else {
          problem = std::string("read ") + (asserted ? "1" : "0") + ", a state the line did not hold during the run";
        }
      }
    } else {
      problem = "exit status " + std::to_string(r.status) + " with another line";
    }
    if (!problem.empty()) {
      if (wrong++ == 0) first_wrong = "run " + std::to_string(i) + ": " + problem;
    }
  }
  termios after;
  tcgetattr(port.reopen != nullptr ? port.reopen(port.context) : port.held, &after);
  const std::string label = std::string(port.label) + "_contention";
  Report(label + "_every_run_ends_as_the_tool_must",
         wrong == 0 ? "" : std::to_string(wrong) + " of " + std::to_string(total) + " runs wrong; first " + first_wrong);
  Report(label + "_never_254_never_a_hang",
         failed_reads + hangs == 0 ? "" : std::to_string(failed_reads) + " ended 254, " + std::to_string(hangs) + " hung");
  // A refused run closes the port as a reading run does: where its close
  // is the last, it must not sleep a drain delay (100 ms at the least) that
  // no reading sleeps. Under 8 callers in an emulated guest either may
  // wait longer for the CPU or in its open, behind another run's close: by
  // half the slowest reading's time on a busy host.
  // A run whose open waits behind such a sleep is slow whatever it ends
  // with, so where the delay is far above a run's time, no run may take
  // as long.
  const long allowed_ms = slowest_reading + std::max(SchedulingSlackMs, slowest_reading / 2);
  std::string slow_problem;
  if (slowest_refused > allowed_ms) {
    slow_problem = "a run ending 255 took " + std::to_string(slowest_refused) + " ms, the slowest ending 0 or 1 " +
                   std::to_string(slowest_reading) + " ms";
  } else if (port.drain_delay_ms > 0 && slowest >= port.drain_delay_ms) {
    slow_problem = "a run took " + std::to_string(slowest) + " ms, as long as the drain delay (" +
                   std::to_string(port.drain_delay_ms) + " ms)";
  }
  Report(label + "_no_255_slower_than_the_slowest_reading_nor_a_drain_delay", slow_problem);
  Report(label + "_port_settings_kept", SameSettings(before, after) ? "" : "the port's settings changed");
  Note("figures contention port=%s callers=%d runs=%zu collisions=%zu rate=%.3f slowest_ms=%ld wall_ms=%ld "
       "toggles=%zu lagged_reads=%zu over_250ms=%.3f slowest_reading_ms=%ld slowest_255_ms=%ld",
       port.label, Callers, total, collisions, static_cast<double>(collisions) / total, slowest, wall, log.size(),
       lagged, static_cast<double>(over_250_ms) / total, slowest_reading, slowest_refused);
  munmap(shared, sizeof(CallerRun) * total);
}

namespace {

void SetLoopbackCts(bool asserted, void* context) {
  int port = *static_cast<int*>(context);
  if (asserted) {
    RaiseLines(port, TIOCM_RTS);
  } else {
    DropLines(port, TIOCM_RTS);
  }
}

// The manual's example of scripts that take turns (lab/host/manual_example.py
// put it here), or "" where the lab gave none.
std::string TurnTakingExample() {
  if (access("/lab/turn_taking_example", R_OK) != 0) return "";
  // flock(1) makes its lock file; pinpeek's status is left in $s.
  mkdir("/run", 0755);
  mkdir("/run/lock", 01777);
  return ReadLabFile("/lab/turn_taking_example") + "\nexit $s\n";
}

}  // namespace

// The 8250 in loopback: the rig's RTS is the runs' CTS, at once. The callers
// run pinpeek, then the manual's example of scripts that take turns.
int UartContention() {
  int port = OpenLoopbackPort();
  const std::string example = TurnTakingExample();
  AnnounceCases(ContentionVerdicts * (example.empty() ? 1 : 2));
  RunContention({.label = "8250", .argument = "2", .com = "COM2", .held = port, .set_cts = SetLoopbackCts,
                 .context = &port, .report_lag_ms = 0});
  if (example.empty()) {
    Note("contention: the lab gave no example of the manual's to run");
  } else {
    RunContention({.label = "8250_manual_example_taking_turns", .argument = "2", .com = "COM2",
                   .turn_taking_script = example, .runs_per_caller = TurnTakingRunsPerCaller, .held = port,
                   .set_cts = SetLoopbackCts, .context = &port, .report_lag_ms = 0});
  }
  return Result();
}
