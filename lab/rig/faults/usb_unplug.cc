// SPDX-License-Identifier: MIT
// The unplug's instants, how each is reached, and how each run is judged:
// its ending, how soon after the unplug it came, nothing sent, no kernel
// warning, and the device right again once plugged back.
#include "faults/usb_unplug.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "common/lab_report.h"
#include "common/run_report.h"
#include "common/tool_output.h"
#include "gadget/usb_gadget.h"

namespace {

// Where the driver allows it, a run ends this soon after the unplug.
constexpr long UnplugToExitLimitMs = 1000;
// A task blocked this long is reported by the kernel (`hung task`): more
// than the drivers' own 5 s control timeout, less than a run's time limit.
constexpr int HungTaskSeconds = 8;
// An instant that has not come this long after the run's start is taken as
// not reached (the run is noted, and the device pulled after it).
constexpr int TriggerTimeoutMs = 5000;

// How an instant is reached.
enum class Trigger {
  BeforeOpen,     // the device pulled and its node gone before the run starts
  HoldRequest,    // the gadget holds the run's request number `request` unanswered; pulled while it holds it
  AfterRequest,   // pulled `delay_ms` after the gadget saw the run's request number `request`
  InSystemCall,   // pulled when /proc/PID/syscall shows the tool inside `system_calls`
  AfterStart,     // pulled `delay_ms` after the run started (the ACM device, whose gadget is the kernel's)
};

struct Instant {
  std::string name;
  Trigger trigger;
  int request = 0;
  long delay_ms = 0;
  std::vector<long> system_calls = {};
};

// A device under the unplug: a registered adapter (its gadget ours), or the
// ACM device (the kernel's acm function, no gadget state).
struct Target {
  const char* name;
  Adapter* adapter;  // nullptr: the ACM device
  std::string udc;
  const char* gadget;  // its name under configfs
  std::string path, com;
  int device_side = -1;  // the ACM device's /dev/ttyGS0, held by the rig
  int reading = 1;       // the CTS state the device reports: an adapter's is set so; the ACM device's is read
};

// One run of the census: the requests the gadget saw, each with its time
// after the run's start.
struct Census {
  std::vector<std::string> requests;
  std::vector<long> at_ms;
  int first_status_request = 0;  // the number of the run's first status request (its read), or 0
  long run_ms = 0;
};

int kmsg = -1;
std::vector<std::string> recent_kernel_lines;  // the last few, shown when a device does not come back

// The kernel's new log lines since the last call that carry a warning.
std::vector<std::string> NewKernelWarnings() {
  std::vector<std::string> warnings;
  if (kmsg < 0) return warnings;
  char record[2048];
  for (;;) {
    ssize_t got = read(kmsg, record, sizeof record - 1);
    if (got < 0 && errno == EPIPE) continue;  // overwritten records: go on with the next
    if (got <= 0) break;
    record[got] = '\0';
    const char* text = std::strchr(record, ';');
    text = text ? text + 1 : record;
    recent_kernel_lines.push_back(text);
    while (!recent_kernel_lines.back().empty() && recent_kernel_lines.back().back() == '\n') {
      recent_kernel_lines.back().pop_back();
    }
    if (recent_kernel_lines.size() > 12) recent_kernel_lines.erase(recent_kernel_lines.begin());
    for (const char* mark : {"WARNING:", "BUG:", "hung task", "blocked for more than", "Oops"}) {
      if (std::strstr(text, mark) != nullptr) {
        std::string line = text;
        while (!line.empty() && line.back() == '\n') line.pop_back();
        warnings.push_back(line);
        break;
      }
    }
  }
  return warnings;
}

void WatchKernelLog() {
  int hung = open("/proc/sys/kernel/hung_task_timeout_secs", O_WRONLY | O_CLOEXEC);
  if (hung >= 0) {
    const std::string seconds = std::to_string(HungTaskSeconds);
    (void)!write(hung, seconds.data(), seconds.size());
    close(hung);
    Note("unplug: the kernel reports a task blocked for %d s (hung_task_timeout_secs)", HungTaskSeconds);
  } else {
    Note("unplug: this kernel has no hung-task detector; a run's time limit stands for it");
  }
  kmsg = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (kmsg < 0) Fail("open /dev/kmsg");
  lseek(kmsg, 0, SEEK_END);
}

bool Exited(pid_t pid) {
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

void PrepareRun(Target* t, int lines) {
  if (t->adapter == nullptr) return;
  Adapter* a = t->adapter;
  a->state->status_mode = StatusMode::Answer;
  a->state->hold_at = 0;
  SetAdapterLines(a->state, lines);
  // pinpeek is the port's only opener, its settings saved at 9600 with
  // HUPCL: its open and close are the first and the last, with every
  // request a driver makes at both.
  LeaveClosed(a, B9600);
}

std::string RequestName(const AdapterState::RequestSeen& seen) {
  char text[48];
  std::snprintf(text, sizeof text, "%02X/%02X/%04X", seen.request_type, seen.request, seen.value);
  return text;
}

Census TakeCensus(Target* t) {
  Census census;
  PrepareRun(t, Cts);
  AdapterState* s = t->adapter ? t->adapter->state : nullptr;
  const int mark = s ? s->control_requests.load() : 0;
  Run run = RunProgram(UsbLauncher(), {t->com.substr(3)});
  census.run_ms = run.ended_ms - run.started_ms;
  if (s) {
    for (int n = mark + 1; n <= s->control_requests; ++n) {
      const AdapterState::RequestSeen& seen = s->request_log[(n - 1) % AdapterState::RequestLogSize];
      census.requests.push_back(RequestName(seen));
      if (seen.status_request && census.first_status_request == 0) census.first_status_request = n - mark;
      census.at_ms.push_back(seen.at_ms - run.started_ms);
    }
  }
  if (t->adapter == nullptr && (run.status == 0 || run.status == 1)) t->reading = run.status;
  std::string list;
  for (size_t i = 0; i < census.requests.size(); ++i) {
    list += " " + std::to_string(i + 1) + ":" + census.requests[i] + "@" + std::to_string(census.at_ms[i]) + "ms";
  }
  Note("unplug: %s census run: exit %d in %ld ms; control requests (type/request/value, after the start):%s",
       t->name, run.status, census.run_ms, list.empty() ? " none of ours to see" : list.c_str());
  return census;
}

const std::vector<long> InOpen = {
#ifdef SYS_open
    SYS_open,
#endif
    SYS_openat};
// musl's nanosleep, on each architecture: a 32-bit one's is the 64-bit
// time call.
const std::vector<long> InSleep = {
#ifdef SYS_nanosleep
    SYS_nanosleep,
#endif
#ifdef SYS_clock_nanosleep_time64
    SYS_clock_nanosleep_time64,
#endif
    SYS_clock_nanosleep};
const std::vector<long> InIoctl = {SYS_ioctl};
const std::vector<long> InClose = {SYS_close};

// The instants inside the tool's own system calls, in a run's order: the
// open (where `with_open`), the status read, a PL2303's settle wait, and
// the close (a PL2303's drain wait).
void AddSystemCallInstants(std::vector<Instant>* instants, bool with_open, bool is_pl2303) {
  if (with_open) {
    instants->push_back({.name = "in_the_open", .trigger = Trigger::InSystemCall, .system_calls = InOpen});
  }
  instants->push_back({.name = "in_the_status_read", .trigger = Trigger::InSystemCall, .system_calls = InIoctl});
  if (is_pl2303) {
    instants->push_back({.name = "in_the_settle_wait", .trigger = Trigger::InSystemCall, .system_calls = InSleep});
  }
  instants->push_back({.name = is_pl2303 ? "in_the_close_the_drain_wait" : "in_the_close",
                       .trigger = Trigger::InSystemCall, .system_calls = InClose});
}

std::vector<Instant> Instants(const Target& t, const Census& census, Sweep sweep) {
  std::vector<Instant> instants = {{.name = "before_the_open", .trigger = Trigger::BeforeOpen}};
  const bool is_pl2303 = t.adapter && std::strcmp(t.adapter->chip->driver, "pl2303") == 0;
  const int count = static_cast<int>(census.requests.size());
  // The widest gap between two requests the run makes: between the open's
  // and the close's, where the tool reads (and waits, on a PL2303).
  int gap_after = 0;
  long gap = 0;
  for (int i = 1; i < count; ++i) {
    if (census.at_ms[i] - census.at_ms[i - 1] > gap) {
      gap = census.at_ms[i] - census.at_ms[i - 1];
      gap_after = i;  // request number i (1-based) comes before the gap
    }
  }
  if (t.adapter == nullptr) {
    // No gadget of ours to hold a request: the tool's own system calls, and
    // delays after the start spread across the census run's length.
    AddSystemCallInstants(&instants, true, is_pl2303);
    const int steps = sweep == Sweep::Every ? 12 : 2;
    for (int i = 0; i < steps; ++i) {
      // Across the shorter census run; a step the run ends before is noted.
      long delay = census.run_ms * i / steps;
      instants.push_back({.name = "at_" + std::to_string(delay) + "_ms_after_the_start", .trigger = Trigger::AfterStart,
                          .delay_ms = delay});
    }
    return instants;
  }
  if (sweep == Sweep::Few) {
    if (count > 0) {
      instants.push_back({.name = "holding_request_1_of_the_open", .trigger = Trigger::HoldRequest, .request = 1});
      if (census.first_status_request > 0) {
        instants.push_back({.name = "holding_the_status_request_" + std::to_string(census.first_status_request),
                            .trigger = Trigger::HoldRequest, .request = census.first_status_request});
      }
      instants.push_back({.name = "holding_request_" + std::to_string(count) + "_the_last_of_the_close",
                          .trigger = Trigger::HoldRequest, .request = count});
    }
    AddSystemCallInstants(&instants, false, is_pl2303);
    return instants;
  }
  for (int k = 1; k <= count; ++k) {
    instants.push_back({.name = "holding_request_" + std::to_string(k) + "_" + census.requests[k - 1],
                        .trigger = Trigger::HoldRequest, .request = k});
  }
  for (int k = 1; k <= std::min(count, 3); ++k) {
    instants.push_back({.name = "right_after_request_" + std::to_string(k), .trigger = Trigger::AfterRequest,
                        .request = k, .delay_ms = 0});
  }
  if (gap_after > 0) {
    for (int quarter = 1; quarter <= 3; ++quarter) {
      long delay = gap * quarter / 4;
      instants.push_back({.name = std::to_string(delay) + "_ms_after_request_" + std::to_string(gap_after),
                          .trigger = Trigger::AfterRequest, .request = gap_after, .delay_ms = delay});
    }
  }
  AddSystemCallInstants(&instants, true, is_pl2303);
  return instants;
}

// Waits for the instant while the run goes on; true when it came before
// the run ended.
bool ReachInstant(const Target& t, const Instant& instant, const StartedProgram& program, int mark) {
  AdapterState* s = t.adapter ? t.adapter->state : nullptr;
  const long deadline = NowMs() + TriggerTimeoutMs;
  switch (instant.trigger) {
    case Trigger::BeforeOpen:
      return true;
    case Trigger::HoldRequest:
      while (s->holding != mark + instant.request) {
        if (Exited(program.pid) || NowMs() > deadline) return false;
        usleep(200);
      }
      return true;
    case Trigger::AfterRequest: {
      while (s->control_requests < mark + instant.request) {
        if (Exited(program.pid) || NowMs() > deadline) return false;
        usleep(200);
      }
      const long seen = s->request_log[(mark + instant.request - 1) % AdapterState::RequestLogSize].at_ms;
      while (NowMs() < seen + instant.delay_ms) usleep(200);
      return !Exited(program.pid);
    }
    case Trigger::InSystemCall: {
      // Polled every 0.1 ms at a real-time priority, the processor given up
      // between looks: on the guest's one CPU the rig then looks as soon as
      // its sleep ends, and sees the tool blocked in a call of a
      // millisecond.
      sched_param realtime = {.sched_priority = 1}, normal = {.sched_priority = 0};
      (void)sched_setscheduler(0, SCHED_FIFO, &realtime);
      bool seen = false;
      while (!seen && !Exited(program.pid) && NowMs() <= deadline) {
        for (long call : SystemCallsOfRun(program.pid)) {
          seen |= std::find(instant.system_calls.begin(), instant.system_calls.end(), call) !=
                  instant.system_calls.end();
        }
        if (!seen) usleep(100);
      }
      (void)sched_setscheduler(0, SCHED_OTHER, &normal);
      return seen;
    }
    case Trigger::AfterStart:
      while (NowMs() < program.started_ms + instant.delay_ms) usleep(200);
      return !Exited(program.pid);
  }
  return false;
}

void Unplug(const Target& t) {
  if (!PullGadget(t.udc.c_str())) Fail(("soft disconnect of " + t.udc).c_str());
}

// Plugged back: the port found again (its number may change), the ACM
// device's other side reopened.
bool Replug(Target* t) {
  if (!WaitForPath(t->path, false, 10000)) return false;
  if (!PlugGadgetBack(t->gadget, t->udc.c_str())) Fail(("binding " + t->udc + " again").c_str());
  if (t->adapter) {
    if (!FindAdapterPort(t->adapter, 10000)) return false;
    t->path = t->adapter->path;
    t->com = t->adapter->com;
    t->adapter->held = -1;
    return true;
  }
  if (!WaitForPath(t->path, true, 10000)) return false;
  // Plugged back means enumerated for good: the rig's own open and status
  // read work (the host may reset a device it has just found, and the
  // port it made then goes and comes again).
  bool reads = false;
  for (long deadline = NowMs() + 5000; !reads && NowMs() < deadline; usleep(20000)) {
    int port = open(t->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    reads = port >= 0 && InputLines(port) >= 0;
    if (port >= 0) close(port);
  }
  if (!reads) return false;
  if (t->device_side >= 0) close(t->device_side);
  for (long deadline = NowMs() + 5000; NowMs() < deadline; usleep(10000)) {
    t->device_side = open("/dev/ttyGS0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (t->device_side >= 0) break;
  }
  usleep(100000);
  return t->device_side >= 0;
}

// Bytes that reached the device from the host: the gadget's bulk-out count,
// or what the ACM device's other side can read.
long BytesSent(const Target& t) {
  if (t.adapter) return t.adapter->state->bulk_out_bytes;
  if (t.device_side < 0) return 0;
  char buffer[256];
  ssize_t got = read(t.device_side, buffer, sizeof buffer);
  return got > 0 ? got : 0;
}

struct Figures {
  int instants = 0, runs = 0, unreached = 0, warnings = 0;
  long longest_ms = 0;
  std::map<int, int> statuses;
};

std::string EndingProblem(const Target& t, const Run& run) {
  const std::string name = t.com + ":";
  if (run.timed_out_ms != 0) return RunProblem(run, 0, "");
  if (!run.errors.empty()) return "standard error \"" + Printable(run.errors) + "\"";
  const std::optional<ToolEnding> ending = EndingOf(run, name.c_str(), EndingSeen::Line);
  if (ending == ToolEnding::OpenFailed || ending == ToolEnding::StatusReadFailed) return "";
  if (ending && RowOf(*ending).status == t.reading) return "";
  return "exit status " + std::to_string(run.status) + ", output \"" + Printable(run.output) +
         "\"; expected 255 or 254 with its line, or " + std::to_string(t.reading) + " with its line";
}

void RunInstant(Target* t, const Instant& instant, int index, Figures* figures) {
  const std::string name = std::string(t->name) + "_unplugged_" + instant.name;
  PrepareRun(t, Cts);
  AdapterState* s = t->adapter ? t->adapter->state : nullptr;
  const int mark = s ? s->control_requests.load() : 0;
  const long sent_before = BytesSent(*t);
  if (s && instant.trigger == Trigger::HoldRequest) s->hold_at = mark + instant.request;
  long unplugged_at = 0;
  if (instant.trigger == Trigger::BeforeOpen) {
    Unplug(*t);
    if (!WaitForPath(t->path, false, 10000)) Fail("the port stayed after the unplug");
  }
  const std::string port_path = t->path;
  StartedProgram program = StartProgram(UsbLauncher(), {t->com.substr(3)});
  // Pulled before the run: its time counts from the run's start.
  if (instant.trigger == Trigger::BeforeOpen) unplugged_at = program.started_ms;
  bool reached = ReachInstant(*t, instant, program, mark);
  if (reached && instant.trigger != Trigger::BeforeOpen) {
    Unplug(*t);
    unplugged_at = NowMs();
  }
  if (s) s->hold_at = 0;
  Run run = FinishProgram(&program);
  if (!reached && instant.trigger != Trigger::BeforeOpen) {
    // Pulled after the run, so that every instant leaves the device as the
    // next one needs it.
    Unplug(*t);
    unplugged_at = NowMs();
  }
  const long unplug_to_exit = reached ? std::max(0L, run.ended_ms - unplugged_at) : -1;
  std::string problem = EndingProblem(*t, run);
  if (problem.empty() && reached && unplug_to_exit > UnplugToExitLimitMs) {
    problem = "ended " + std::to_string(unplug_to_exit) + " ms after the unplug";
  }
  if (problem.empty() && BytesSent(*t) != sent_before) problem = "the run sent data to the device";
  t->path = port_path;
  const bool replugged = Replug(t);
  std::vector<std::string> warnings = NewKernelWarnings();
  for (const std::string& warning : warnings) Note("unplug: %s: kernel: %s", name.c_str(), warning.c_str());
  if (problem.empty() && !warnings.empty()) problem = "the kernel warned: " + warnings[0];
  // Right again: one run, the line set to a state it did not hold before.
  std::string again;
  if (!replugged) {
    again = "the device did not come back";
    for (const std::string& line : recent_kernel_lines) Note("unplug: %s: kernel said: %s", name.c_str(), line.c_str());
  } else {
    const int lines = t->adapter && index % 2 == 1 ? 0 : Cts;
    PrepareRun(t, lines);
    if (t->adapter) usleep(20000);
    const int state = t->adapter ? (lines ? 1 : 0) : t->reading;
    Run check = RunProgram(UsbLauncher(), {t->com.substr(3)});
    again = RunProblem(check, state, ReportLine((t->com + ":").c_str(), state));
    std::vector<std::string> later = NewKernelWarnings();
    for (const std::string& warning : later) Note("unplug: %s: kernel: %s", name.c_str(), warning.c_str());
    if (again.empty() && !later.empty()) again = "the kernel warned: " + later[0];
    warnings.insert(warnings.end(), later.begin(), later.end());
    if (!again.empty()) {
      // The kernel's last lines (read just now) say what the device did.
      for (const std::string& line : recent_kernel_lines) Note("unplug: %s: kernel said: %s", name.c_str(), line.c_str());
    }
    ++figures->runs;
  }
  if (problem.empty() && !again.empty()) problem = "plugged back: " + again;
  if (!reached) {
    ++figures->unreached;
  } else {
    ++figures->instants;
    figures->statuses[run.status]++;
    figures->longest_ms = std::max(figures->longest_ms, unplug_to_exit);
  }
  ++figures->runs;
  figures->warnings += static_cast<int>(warnings.size());
  // An instant the run ended before is not counted: a SKIP says so, unless
  // the run's ending or the device's return failed all the same.
  if (!reached && problem.empty()) {
    Skip(name, "the run ended (exit " + std::to_string(run.status) + ") before the instant came; unplugged after it");
  } else {
    Report(name, problem, unplug_to_exit);
  }
  if (reached) Note("unplug: %s: exit %d, %ld ms after the unplug", name.c_str(), run.status, unplug_to_exit);
}

void RunTarget(Target* t, Sweep sweep) {
  // The second of two: the first run after the device came pays for what
  // a later run finds ready, and its timing would misplace the instants.
  const Census first = TakeCensus(t);
  Census census = TakeCensus(t);
  census.run_ms = std::min(first.run_ms, census.run_ms);
  const std::vector<Instant> instants = Instants(*t, census, sweep);
  AnnounceCases(instants.size());
  Figures figures;
  figures.runs = 2;
  for (size_t i = 0; i < instants.size(); ++i) RunInstant(t, instants[i], static_cast<int>(i), &figures);
  std::string statuses;
  for (const auto& [status, count] : figures.statuses) {
    statuses += (statuses.empty() ? "" : ",") + std::to_string(status) + "x" + std::to_string(count);
  }
  Note("figures unplug adapter=%s instants=%d runs=%d statuses=%s longest_ms=%ld warnings=%d unreached=%d", t->name,
       figures.instants, figures.runs, statuses.empty() ? "-" : statuses.c_str(), figures.longest_ms,
       figures.warnings, figures.unreached);
}

}  // namespace

void RunUnplugInstants(std::vector<Adapter>* adapters, Sweep sweep) {
  WatchKernelLog();
  for (Adapter& a : *adapters) {
    Target t = {.name = a.chip->name, .adapter = &a, .udc = a.udc, .gadget = a.chip->name, .path = a.path, .com = a.com};
    RunTarget(&t, sweep);
    HoldPortOpen(&a);
  }
  Target acm = {.name = "cdc_acm", .adapter = nullptr, .udc = AcmUdcName(), .gadget = AcmGadgetName, .path = "/dev/ttyACM0", .com = "COM200"};
  acm.device_side = open("/dev/ttyGS0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (acm.device_side < 0) Fail("open /dev/ttyGS0");
  usleep(100000);
  RunTarget(&acm, sweep);
  close(acm.device_side);
}
