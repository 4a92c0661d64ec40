// SPDX-License-Identifier: MIT
// The USB case engine: the adapters started, their ports held or left
// closed, each case run and judged.
#include "usb/usb_case_engine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "common/kernel_modules.h"
#include "common/lab_report.h"
#include "common/run_report.h"
#include "common/tool_output.h"
#include "gadget/usb_gadget.h"
#include "uart/uart_control.h"

namespace {

// Long enough for an adapter that never answers: ftdi_sio's TIOCMGET gives
// up after 5 s, and its close waits as long again.
constexpr int UsbRunTimeoutMs = 30000;

// The adapters' gadgets and the ACM device, each on a controller of its own.
size_t GadgetCount() { return AdapterRegistry.size() + 1; }

std::string UdcName(size_t gadget) { return "dummy_udc." + std::to_string(gadget); }

// The settings the port has now, read by the rig (which holds it after).
bool SettingsKept(Adapter* a) {
  termios now;
  if (a->held < 0) {
    // Reopening at a speed other than 0 raises DTR and RTS: no matter here.
    a->held = OpenUsbPort(a->path);
  }
  tcgetattr(a->held, &now);
  return SameSettings(now, a->saved);
}

// The endings of a run that a case allows: one where the tool alone
// decides, two where the driver chooses.
std::vector<ToolEnding> AllowedEndings(const AdapterCase& c) {
  switch (c.expect) {
    case Expect::Asserted: return {ToolEnding::ReportAsserted};
    case Expect::Clear: return {ToolEnding::ReportClear};
    case Expect::OpenFailed: return {ToolEnding::OpenFailed};
    case Expect::StatusFailed: return {ToolEnding::StatusReadFailed};
    case Expect::EitherReading: return {ToolEnding::ReportAsserted, ToolEnding::ReportClear};
    case Expect::EitherFailure: return {ToolEnding::StatusReadFailed, ToolEnding::OpenFailed};
  }
  return {};
}

// What is wrong with the run's ending; "" when it is one the case allows.
std::string EndingProblem(const Run& run, const Adapter& a, const AdapterCase& c) {
  const std::string com_name = a.com + ":";
  const EndingSeen seen = c.quiet ? EndingSeen::Quiet : EndingSeen::Line;
  const std::vector<ToolEnding> allowed = AllowedEndings(c);
  const std::optional<ToolEnding> ending = EndingOf(run, com_name.c_str(), seen);
  // One of them: what may still be wrong is its standard error.
  if (ending && std::find(allowed.begin(), allowed.end(), *ending) != allowed.end()) {
    return RunProblem(run, run.status, run.output);
  }
  const ToolEnding first = allowed.front();
  if (allowed.size() == 1 || run.timed_out_ms != 0) {
    return RunProblem(run, RowOf(first).status, ExpectedLine(first, com_name.c_str(), seen));
  }
  std::string problem = "exit status " + std::to_string(run.status) + ", output \"" + Printable(run.output) +
                        "\", standard error \"" + Printable(run.errors) + "\"; expected one of";
  for (ToolEnding each : allowed) {
    problem += " " + std::to_string(RowOf(each).status) + " \"" +
               Printable(ExpectedLine(each, com_name.c_str(), seen)) + "\"";
  }
  return problem;
}

// Where the driver chose the ending: which it was, as a note.
void NoteDriversChoice(const Adapter& a, const AdapterCase& c, const std::string& name, const Run& run) {
  if (c.expect == Expect::EitherReading) {
    const int present = c.lines & Cts ? 1 : 0;
    Note("%s: %s gave CTS %s, %s (the chip reports it %s)", name.c_str(), a.chip->driver,
         run.status == 1 ? "asserted" : "clear", run.status == present ? "its present state" : "a stale state",
         present ? "asserted" : "clear");
  } else if (c.expect == Expect::EitherFailure) {
    Note("%s: %s failed the %s (exit %d)", name.c_str(), a.chip->driver,
         run.status == 255 ? "open" : "status read", run.status);
  }
}

std::vector<std::string> Arguments(const Adapter& a, const AdapterCase& c) {
  std::vector<std::string> arguments;
  for (const std::string& argument : c.arguments) arguments.push_back(argument == "@" ? a.com.substr(3) : argument);
  return arguments;
}

void RunAdapterCase(Adapter* a, const AdapterCase& c) {
  const std::string name = std::string(a->chip->name) + "_" + c.name;
  AdapterState* s = a->state;
  if (c.opener == Opener::Unplugged) {
    if (a->held >= 0) CloseQuickly(a->held);
    a->held = -1;
    if (!UnplugAdapter(a->udc.c_str())) Fail("unplug");
    if (!WaitForPath(a->path, false, 10000)) Fail("the port stayed after the unplug");
  } else if (c.opener == Opener::Rig) {
    HoldPortOpen(a);
    SetRawAtSpeedZero(a->held);
    tcgetattr(a->held, &a->saved);
    s->status_mode = StatusMode::Answer;
    SetAdapterLines(s, c.lines);
    if (!WaitForLines(a->held, c.lines)) {
      char problem[96];
      std::snprintf(problem, sizeof problem, "the rig reads lines 0x%X, expected 0x%X", InputLines(a->held), c.lines);
      Report(name, problem);
      return;
    }
  } else {
    // The change comes while the port is closed.
    s->status_mode = StatusMode::Answer;
    LeaveClosed(a, c.opener == Opener::FirstB0 ? B0 : B9600);
    SetAdapterLines(s, c.lines);
  }
  s->status_mode = c.status_mode;
  int status_requests = s->status_requests, line_requests = s->line_requests;
  int control_requests = s->control_requests;
  long bulk_out = s->bulk_out_bytes;
  s->host_lines_raised = 0;
  long started = NowMs();
  Run run = RunProgram(UsbLauncher(), Arguments(*a, c));
  long elapsed = NowMs() - started;
  s->status_mode = StatusMode::Answer;
  int requests = s->status_requests - status_requests;
  int controls = s->control_requests - control_requests;
  int line_changes = s->line_requests - line_requests;
  int raised = s->host_lines_raised, left = s->host_lines;

  std::string problem = EndingProblem(run, *a, c);
  if (problem.empty()) NoteDriversChoice(*a, c, name, run);
  if (problem.empty() && s->bulk_out_bytes != bulk_out) problem = "the run sent data to the adapter";
  if (problem.empty() && c.opener != Opener::Unplugged && !SettingsKept(a)) problem = "port settings changed";
  Report(name, problem, elapsed);
  a->request_counts += " " + std::string(c.name) + "=" + std::to_string(requests) + "/" + std::to_string(controls);
  if (line_changes != 0) {
    // The kernel's: an open at a speed other than 0 raises DTR and RTS, the
    // last close drops them (HUPCL).
    Note("%s: %d DTR/RTS requests in the run, raised 0x%X, left 0x%X (DTR 0x%X, RTS 0x%X)", name.c_str(),
         line_changes, raised, left, TIOCM_DTR, TIOCM_RTS);
  }
}

}  // namespace

Adapter* AdapterInRole(std::vector<Adapter>* adapters, AdapterRole role) {
  for (Adapter& a : *adapters) {
    if ((a.registered->roles & role) != 0) return &a;
  }
  for (const AdapterRoleName& named : AdapterRoleNames) {
    if (named.role == role) {
      errno = ENODEV;
      Fail((std::string("no adapter of the registry is ") + named.name).c_str());
    }
  }
  errno = EINVAL;
  Fail("a role of no name");
}

Launcher UsbLauncher() {
  Launcher launcher = PinpeekLauncher();
  launcher.timeout_ms = UsbRunTimeoutMs;
  return launcher;
}

bool WaitForPath(const std::string& path, bool present, int timeout_ms) {
  for (long deadline = NowMs() + timeout_ms; NowMs() < deadline; usleep(5000)) {
    if ((access(path.c_str(), F_OK) == 0) == present) return true;
  }
  return false;
}

int OpenUsbPort(const std::string& path) {
  int port = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port < 0) Fail(path.c_str());
  return port;
}

int InputLines(int port) {
  int lines = 0;
  if (ioctl(port, TIOCMGET, &lines) != 0) return -1;
  return lines & (TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR);
}

bool WaitForLines(int port, int lines) {
  for (long deadline = NowMs() + 2000; NowMs() < deadline; usleep(1000)) {
    if (InputLines(port) == lines) return true;
  }
  return false;
}

// The SIGALRM handler of CloseQuickly's child: its arrival ends the sleep.
void EndDrainSleep(int) {}

// pl2303's drain delay is 100 ms to 2 s even when nothing was written, and
// a port whose last close still sleeps holds up the tool's next open. The
// rig's ports are its own: opened by path, with no lock, since the tool
// must open a port the rig holds; so the rig closes them itself, as the
// tool's layer does it: a child makes the last close under a short
// interval timer once the rig has dropped its own descriptor. The rig is
// threaded; the child, alone after the fork, makes only system calls. The
// rig writes nothing to its ports, so no queued data is cut short.
void CloseQuickly(int port) {
  int release[2];
  if (pipe2(release, O_CLOEXEC) != 0) Fail("pipe for the port's close");
  const pid_t child = fork();
  if (child < 0) Fail("fork for the port's close");
  if (child == 0) {
    close(release[1]);
    char nothing;
    (void)read(release[0], &nothing, 1);
    struct sigaction tick = {};
    tick.sa_handler = EndDrainSleep;
    sigaction(SIGALRM, &tick, nullptr);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
    itimerval timer = {};
    timer.it_interval.tv_usec = 2000;
    timer.it_value.tv_usec = 2000;
    setitimer(ITIMER_REAL, &timer, nullptr);
    close(port);
    _exit(0);
  }
  close(release[0]);
  close(port);
  close(release[1]);
  if (waitpid(child, nullptr, 0) != child) Fail("wait for the port's close");
}

std::string AcmUdcName() { return UdcName(AdapterRegistry.size()); }

bool FindAdapterPort(Adapter* a, int timeout_ms) {
  long deadline = NowMs() + timeout_ms;
  a->number = -1;
  for (; a->number < 0 && NowMs() < deadline; usleep(5000)) a->number = AdapterPortNumber(a->udc.c_str());
  if (a->number < 0) return false;
  a->path = "/dev/ttyUSB" + std::to_string(a->number);
  a->com = "COM" + std::to_string(100 + a->number);
  return WaitForPath(a->path, true, static_cast<int>(deadline - NowMs()) + 1);
}

std::vector<Adapter> StartAdapters() {
  LoadModuleStage("gadgets", "dummy_hcd", "num=" + std::to_string(GadgetCount()));
  const std::string last_udc = "/sys/class/udc/" + UdcName(GadgetCount() - 1);
  if (access(last_udc.c_str(), F_OK) != 0) {
    errno = ENODEV;
    Fail(("no " + last_udc + ": the rig needs " + std::to_string(GadgetCount()) +
          " dummy_hcd controllers, one per gadget, and passes num= itself (lab/rig/chips/usb_modules.txt's dummy_hcd line)")
             .c_str());
  }
  std::vector<Adapter> adapters;
  for (size_t i = 0; i < AdapterRegistry.size(); ++i) {
    const RegisteredAdapter& registered = AdapterRegistry[i];
    AdapterState* state = StartAdapterGadget(*registered.chip, UdcName(i).c_str());
    if (state == nullptr) Fail(registered.chip->name);
    adapters.push_back({.registered = &registered, .chip = registered.chip, .state = state,
                        .cases = registered.cases(), .udc = UdcName(i)});
  }
  if (!StartAcmGadget(UdcName(AdapterRegistry.size()).c_str())) Fail("ACM gadget");
  for (Adapter& a : adapters) {
    if (!FindAdapterPort(&a, 10000)) {
      errno = ENODEV;
      Fail(a.chip->name);
    }
    Note("%s (%s %s:%s) is %s, %s", a.chip->name, a.chip->driver, a.chip->vendor + 2, a.chip->product + 2,
         a.path.c_str(), a.com.c_str());
  }
  if (!WaitForPath("/dev/ttyACM0", true, 10000)) Fail("no /dev/ttyACM0 for the ACM gadget");
  return adapters;
}

void HoldPortOpen(Adapter* a) {
  if (a->held >= 0) return;
  a->held = OpenUsbPort(a->path);
  SetRawAtSpeedZero(a->held);
  tcgetattr(a->held, &a->saved);
}

void LeaveClosed(Adapter* a, speed_t speed) {
  if (a->held < 0) HoldPortOpen(a);
  termios settings;
  tcgetattr(a->held, &settings);
  // glibc's cfsetispeed writes the speed into c_cflag too: input first.
  cfsetispeed(&settings, speed == B0 ? B9600 : speed);
  cfsetospeed(&settings, speed);
  settings.c_cflag |= HUPCL | CLOCAL;
  if (tcsetattr(a->held, TCSANOW, &settings) != 0) Fail("tcsetattr");
  tcgetattr(a->held, &a->saved);
  CloseQuickly(a->held);
  a->held = -1;
}

void RunAdapterTable(Adapter* a) {
  for (const AdapterCase& c : a->cases) RunAdapterCase(a, c);
  Note("%s (%s): status/all control requests per run:%s", a->chip->name, a->chip->driver, a->request_counts.c_str());
}
