// SPDX-License-Identifier: MIT
// The cases on USB adapters: QEMU's own FTDI device; the serial chips of
// the adapter registry below as gadgets whose lines the rig sets, one case
// table each; a CDC-ACM gadget on cdc_acm. Each case asserts what pinpeek
// controls: its status and exact bytes, nothing sent to the adapter, no
// setting changed. What the drivers do (how many requests a run makes, DTR
// and RTS at open and close, how soon a cached state is true, which ending
// a driver chooses, run times) is reported in LAB NOTE lines.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "kernel_modules.h"
#include "lab_report.h"
#include "rig_modes.h"
#include "serial_port.h"
#include "tool_output.h"
#include "uart_control.h"
#include "usb_gadget.h"

namespace {

// Long enough for an adapter that never answers: ftdi_sio's TIOCMGET gives
// up after 5 s, and its close waits as long again.
constexpr int UsbRunTimeoutMs = 30000;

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

// Closes a port without sleeping out its driver's drain delay (pl2303's:
// 100 ms to 2 s even when nothing was written): the tool's own close. The
// rig writes nothing to its ports, so the close is never left out.
void CloseQuickly(int port) {
  if (!CloseSerialPort(port)) Fail("the tool's close left the port open");
}

int OpenUsbPort(const std::string& path) {
  int port = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port < 0) Fail(path.c_str());
  return port;
}

// The input lines as the driver reports them to the rig.
int InputLines(int port) {
  int lines = 0;
  if (ioctl(port, TIOCMGET, &lines) != 0) return -1;
  return lines & (TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR);
}

// Waits until the driver reports `lines` on the rig's open port (a driver
// that caches them has then had the chip's packet).
bool WaitForLines(int port, int lines) {
  for (long deadline = NowMs() + 2000; NowMs() < deadline; usleep(1000)) {
    if (InputLines(port) == lines) return true;
  }
  return false;
}

// How the port stands when pinpeek runs.
enum class Opener {
  Rig,            // the rig holds it open at speed 0: pinpeek's open and close are not the first and last
  First9600,      // closed, saved at 9600 with HUPCL: pinpeek is its only opener
  FirstB0,        // closed, saved at speed 0
  Unplugged,      // the host dropped the adapter before the run
};

// How the run must end. Where the driver, not the tool, decides which
// reading or which failure a run meets, the case accepts either, each with
// its exact line, and notes which it was.
enum class Expect {
  Clear,
  Asserted,
  OpenFailed,
  StatusFailed,
  Reading,  // 0 or 1, the line agreeing: the driver may give a stale state
  Failure,  // 254 or 255, each with its line: the driver fails the read or the open
};

struct AdapterCase {
  const char* name;
  int lines;                 // the lines the chip reports (TIOCM_*)
  int status_mode;           // how the chip meets the status request
  Opener opener;
  std::vector<std::string> arguments;  // "@" stands for the adapter's COM number
  Expect expect;
  bool quiet;                // /n: nothing written
};

constexpr int Cts = TIOCM_CTS, Dsr = TIOCM_DSR, Ri = TIOCM_RNG, Cd = TIOCM_CAR;

// The cases every chip shares, first with the port held by the rig and then
// with pinpeek its only opener; each table adds the cases at speed 0 and
// how its chip meets a status request that fails, and ends with the unplug.
std::vector<AdapterCase> HeldAndFirstOpenerCases() {
  return {
      {"cts_asserted", Cts, StatusAnswer, Opener::Rig, {"@"}, Expect::Asserted, false},
      {"cts_clear", 0, StatusAnswer, Opener::Rig, {"@"}, Expect::Clear, false},
      {"dsr_ri_cd_without_cts", Dsr | Ri | Cd, StatusAnswer, Opener::Rig, {"@"}, Expect::Clear, false},
      {"all_lines_asserted", Cts | Dsr | Ri | Cd, StatusAnswer, Opener::Rig, {"@"}, Expect::Asserted, false},
      {"dsr_without_cts", Dsr, StatusAnswer, Opener::Rig, {"@"}, Expect::Clear, false},
      {"quiet_before_port_asserted", Cts, StatusAnswer, Opener::Rig, {"/n", "@"}, Expect::Asserted, true},
      {"quiet_after_port_clear", 0, StatusAnswer, Opener::Rig, {"@", "-N"}, Expect::Clear, true},
      {"first_opener_cts_asserted", Cts, StatusAnswer, Opener::First9600, {"@"}, Expect::Asserted, false},
      {"first_opener_cts_clear", 0, StatusAnswer, Opener::First9600, {"@"}, Expect::Clear, false},
      {"first_opener_dsr_ri_cd_without_cts", Dsr | Ri | Cd, StatusAnswer, Opener::First9600, {"@"}, Expect::Clear, false},
      {"first_opener_cts_asserted_again", Cts, StatusAnswer, Opener::First9600, {"@"}, Expect::Asserted, false},
  };
}

// Saved at speed 0, the open raises no line: no control request of the open
// gives a chip's packet time to arrive.
std::vector<AdapterCase> SpeedZeroFirstOpenerCases() {
  return {
      {"first_opener_at_speed_0_cts_asserted", Cts, StatusAnswer, Opener::FirstB0, {"@"}, Expect::Asserted, false},
      {"first_opener_at_speed_0_cts_clear", 0, StatusAnswer, Opener::FirstB0, {"@"}, Expect::Clear, false},
      {"first_opener_at_speed_0_cts_asserted_again", Cts, StatusAnswer, Opener::FirstB0, {"@"}, Expect::Asserted, false},
  };
}

std::vector<AdapterCase> Unplug() {
  return {{"unplugged_before_the_run", Cts, StatusAnswer, Opener::Unplugged, {"@"}, Expect::OpenFailed, false}};
}

std::vector<AdapterCase> Join(std::initializer_list<std::vector<AdapterCase>> parts) {
  std::vector<AdapterCase> table;
  for (const std::vector<AdapterCase>& part : parts) table.insert(table.end(), part.begin(), part.end());
  return table;
}

// The same cases where the driver decides which reading the run gets.
std::vector<AdapterCase> ReadingDriverDecides(std::vector<AdapterCase> cases) {
  for (AdapterCase& c : cases) {
    if (c.expect == Expect::Asserted || c.expect == Expect::Clear) c.expect = Expect::Reading;
  }
  return cases;
}

// A chip asked on every TIOCMGET: a stalled request fails the read at once.
std::vector<AdapterCase> StalledStatusCases() {
  return {
      {"status_stalled", Cts, StatusStall, Opener::Rig, {"@"}, Expect::StatusFailed, false},
      {"status_stalled_quiet", Cts, StatusStall, Opener::Rig, {"@", "/n"}, Expect::StatusFailed, true},
      {"first_opener_status_stalled", Cts, StatusStall, Opener::First9600, {"@"}, Expect::StatusFailed, false},
  };
}

// ftdi_sio asks the chip on every TIOCMGET: a stalled request fails at
// once, one never answered after ftdi_sio's 5 s timeout.
std::vector<AdapterCase> Ft232rCases() {
  return Join({HeldAndFirstOpenerCases(), SpeedZeroFirstOpenerCases(), StalledStatusCases(), {
      {"first_opener_status_never_answered", Cts, StatusSilent, Opener::First9600, {"@"}, Expect::StatusFailed, false},
  }, Unplug()});
}

// cp210x asks with GET_MDMSTS on every TIOCMGET (its timeout is 5 s too).
std::vector<AdapterCase> Cp2102Cases() {
  return Join({HeldAndFirstOpenerCases(), SpeedZeroFirstOpenerCases(), StalledStatusCases(), {
      {"status_never_answered", Cts, StatusSilent, Opener::Rig, {"@"}, Expect::StatusFailed, false},
  }, Unplug()});
}

// pl2303's TIOCMGET asks the chip nothing: with the chip's packets stopped,
// it answers from its cache. The first opener of a port saved at speed 0
// reads a change made while the port was closed only if the chip's packet
// arrives before the read (pinpeek waits a bounded time for it). Both are
// the driver's, so either reading passes with its line, and which is noted.
std::vector<AdapterCase> Pl2303Cases() {
  return Join({HeldAndFirstOpenerCases(), ReadingDriverDecides(SpeedZeroFirstOpenerCases()), {
      {"status_packets_stopped_cts_asserted", Cts, StatusStall, Opener::Rig, {"@"}, Expect::Reading, false},
      {"status_packets_stopped_cts_clear", 0, StatusSilent, Opener::Rig, {"@"}, Expect::Reading, false},
  }, Unplug()});
}

// ch341 reads the status register once, at the first open; while the port
// is open TIOCMGET returns what the chip last sent (with its packets
// stopped, ch341's cache). A stalled or unanswered read at the open fails
// the open in the 6.1 driver (255); whether a driver fails the open or the
// read is its own, so either failure passes, and which it was is noted.
std::vector<AdapterCase> Ch340Cases() {
  return Join({HeldAndFirstOpenerCases(), SpeedZeroFirstOpenerCases(), {
      {"status_packets_stopped_cts_asserted", Cts, StatusStall, Opener::Rig, {"@"}, Expect::Reading, false},
      {"first_opener_status_stalled", Cts, StatusStall, Opener::First9600, {"@"}, Expect::Failure, false},
      {"first_opener_status_never_answered", Cts, StatusSilent, Opener::First9600, {"@"}, Expect::Failure, false},
  }, Unplug()});
}

}  // namespace

// The adapter registry: every serial chip the lab makes, with its case
// table. Gadget n sits on dummy_hcd's controller n (dummy_udc.n), the ACM
// device on the one after the last, and the rig loads dummy_hcd with one
// controller per gadget; the cases are counted from the tables.
//
// A new adapter: its gadget file (usb_NAME.cc, defining one UsbAdapter, see
// usb_adapter.h), its case table above, its declaration and line here, its
// driver's line in usb_modules.txt, and its file in the rig's source list
// (lab/CMakeLists.txt).
extern const UsbAdapter Ft232rAdapter;
extern const UsbAdapter Pl2303Adapter;
extern const UsbAdapter Cp2102Adapter;
extern const UsbAdapter Ch340Adapter;

namespace {

struct RegisteredAdapter {
  const UsbAdapter* chip;
  std::vector<AdapterCase> (*cases)();
};

const RegisteredAdapter AdapterRegistry[] = {
    {&Ft232rAdapter, Ft232rCases},
    {&Pl2303Adapter, Pl2303Cases},
    {&Cp2102Adapter, Cp2102Cases},
    {&Ch340Adapter, Ch340Cases},
};

constexpr size_t AdapterCount = std::size(AdapterRegistry);
// The adapters' gadgets and the ACM device, each on a controller of its own.
constexpr size_t GadgetCount = AdapterCount + 1;

std::string UdcName(size_t gadget) { return "dummy_udc." + std::to_string(gadget); }

// One adapter under test: its gadget, its port, and what the rig set.
struct Adapter {
  const UsbAdapter* chip;
  AdapterState* state;
  std::vector<AdapterCase> cases;
  int number;                // n of ttyUSBn
  std::string path;          // /dev/ttyUSBn
  std::string com;           // "COM10n"
  int held;                  // the rig's descriptor, or -1 while the port is closed
  termios saved;             // the settings the rig left on the port
  std::string request_counts;  // status and all control requests per case, for the note
};

struct Ending {
  int status;
  std::string output;
};

// The endings of a run that a case allows: one where the tool alone
// decides, two where the driver chooses.
std::vector<Ending> AllowedEndings(const Adapter& a, const AdapterCase& c) {
  const std::string port_name = a.com + ":";
  const Ending open_failed = {255, OpenFailedLine(port_name.c_str())};
  const Ending status_failed = {254, StatusReadFailedLine()};
  const Ending asserted = {1, c.quiet ? "" : ReportLine(port_name.c_str(), 1)};
  const Ending clear = {0, c.quiet ? "" : ReportLine(port_name.c_str(), 0)};
  switch (c.expect) {
    case Expect::Asserted: return {asserted};
    case Expect::Clear: return {clear};
    case Expect::OpenFailed: return {open_failed};
    case Expect::StatusFailed: return {status_failed};
    case Expect::Reading: return {asserted, clear};
    case Expect::Failure: return {status_failed, open_failed};
  }
  return {};
}

// What is wrong with the run's ending; "" when it is one the case allows.
std::string EndingProblem(const Run& run, const std::vector<Ending>& endings) {
  std::string first_problem;
  for (const Ending& ending : endings) {
    std::string problem = RunProblem(run, ending.status, ending.output);
    if (problem.empty()) return "";
    if (first_problem.empty()) first_problem = problem;
  }
  if (endings.size() == 1 || run.timed_out_ms != 0) return first_problem;
  std::string problem = "exit status " + std::to_string(run.status) + ", output \"" + Printable(run.output) +
                        "\", standard error \"" + Printable(run.errors) + "\"; expected one of";
  for (const Ending& ending : endings) {
    problem += " " + std::to_string(ending.status) + " \"" + Printable(ending.output) + "\"";
  }
  return problem;
}

// Where the driver chose the ending: which it was, as a note.
void NoteDriversChoice(const Adapter& a, const AdapterCase& c, const std::string& name, const Run& run) {
  if (c.expect == Expect::Reading) {
    const int present = c.lines & Cts ? 1 : 0;
    Note("%s: %s gave CTS %s, %s (the chip reports it %s)", name.c_str(), a.chip->driver,
         run.status == 1 ? "asserted" : "clear", run.status == present ? "its present state" : "a stale state",
         present ? "asserted" : "clear");
  } else if (c.expect == Expect::Failure) {
    Note("%s: %s failed the %s (exit %d)", name.c_str(), a.chip->driver,
         run.status == 255 ? "open" : "status read", run.status);
  }
}

std::vector<std::string> Arguments(const Adapter& a, const AdapterCase& c) {
  std::vector<std::string> arguments;
  for (const std::string& argument : c.arguments) arguments.push_back(argument == "@" ? a.com.substr(3) : argument);
  return arguments;
}

// Holds the port open at speed 0 (raw, CLOCAL), so that no run's close is
// the last and no run's open raises DTR and RTS (cp210x, which keeps no
// speed 0, raises them at every open).
void Hold(Adapter* a) {
  if (a->held >= 0) return;
  a->held = OpenUsbPort(a->path);
  SetRawAtSpeedZero(a->held);
  tcgetattr(a->held, &a->saved);
}

// Leaves the port closed, its settings saved at `speed` with HUPCL.
void LeaveClosed(Adapter* a, speed_t speed) {
  if (a->held < 0) Hold(a);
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

void RunAdapterCase(Adapter* a, const AdapterCase& c) {
  const std::string name = std::string(a->chip->name) + "_" + c.name;
  AdapterState* s = a->state;
  if (c.opener == Opener::Unplugged) {
    if (a->held >= 0) CloseQuickly(a->held);
    a->held = -1;
    if (!UnplugAdapter(*a->chip)) Fail("unplug");
    if (!WaitForPath(a->path, false, 10000)) Fail("the port stayed after the unplug");
  } else if (c.opener == Opener::Rig) {
    Hold(a);
    SetRawAtSpeedZero(a->held);
    tcgetattr(a->held, &a->saved);
    s->status_mode = StatusAnswer;
    SetAdapterLines(s, c.lines);
    if (!WaitForLines(a->held, c.lines)) {
      char problem[96];
      std::snprintf(problem, sizeof problem, "the rig reads lines 0x%X, expected 0x%X", InputLines(a->held), c.lines);
      Report(name, problem);
      return;
    }
  } else {
    // The change comes while the port is closed.
    s->status_mode = StatusAnswer;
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
  s->status_mode = StatusAnswer;
  int requests = s->status_requests - status_requests;
  int controls = s->control_requests - control_requests;
  int line_changes = s->line_requests - line_requests;
  int raised = s->host_lines_raised, left = s->host_lines;

  std::string problem = EndingProblem(run, AllowedEndings(*a, c));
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

// pinpeek's run time as the port's only opener, nothing changed between
// runs: the median and range of `runs` runs.
struct Timing {
  long median, low, high;
  int wrong;  // runs that did not end as the tool must: 1, nothing written
};

Timing TimeRuns(Adapter* a, speed_t speed, int runs) {
  a->state->status_mode = StatusAnswer;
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
  Hold(a);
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
  a->state->status_mode = StatusAnswer;
  Hold(a);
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
  Hold(a);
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
  Hold(a);
}

void RunAdapterTable(Adapter* a) {
  for (const AdapterCase& c : a->cases) RunAdapterCase(a, c);
  Note("%s (%s): status/all control requests per run:%s", a->chip->name, a->chip->driver, a->request_counts.c_str());
}

// A reading of a device whose lines the rig does not set: the status and
// the line must agree.
std::string ReadingProblem(const Run& run, const char* port_name) {
  std::string problem = RunProblem(run, 1, ReportLine(port_name, 1));
  if (!problem.empty()) problem = RunProblem(run, 0, ReportLine(port_name, 0));
  return problem.empty() ? "" : "not a reading: exit " + std::to_string(run.status) + ", output \"" + Printable(run.output) + "\"";
}

// Every registered adapter's gadget on a controller of its own, then the
// ACM device's on the next.
std::vector<Adapter> StartAdapters() {
  LoadModuleStage("gadgets", "dummy_hcd", "num=" + std::to_string(GadgetCount));
  const std::string last_udc = "/sys/class/udc/" + UdcName(GadgetCount - 1);
  if (access(last_udc.c_str(), F_OK) != 0) {
    errno = ENODEV;
    Fail(("no " + last_udc + ": the rig needs " + std::to_string(GadgetCount) +
          " dummy_hcd controllers, one per gadget, and passes num= itself (lab/usb_modules.txt's dummy_hcd line)")
             .c_str());
  }
  std::vector<Adapter> adapters;
  for (size_t i = 0; i < AdapterCount; ++i) {
    const UsbAdapter* chip = AdapterRegistry[i].chip;
    AdapterState* state = StartAdapterGadget(*chip, UdcName(i).c_str());
    if (state == nullptr) Fail(chip->name);
    adapters.push_back({chip, state, AdapterRegistry[i].cases(), -1, "", "", -1, {}, ""});
  }
  if (!StartAcmGadget(UdcName(AdapterCount).c_str())) Fail("ACM gadget");
  for (Adapter& a : adapters) {
    for (long deadline = NowMs() + 10000; a.number < 0 && NowMs() < deadline; usleep(10000)) {
      a.number = AdapterPortNumber(*a.chip);
    }
    if (a.number < 0) {
      errno = ENODEV;
      Fail(a.chip->name);
    }
    a.path = "/dev/ttyUSB" + std::to_string(a.number);
    a.com = "COM" + std::to_string(100 + a.number);
    if (!WaitForPath(a.path, true, 10000)) Fail(a.path.c_str());
    Note("%s (%s %s:%s) is %s, %s", a.chip->name, a.chip->driver, a.chip->vendor + 2, a.chip->product + 2,
         a.path.c_str(), a.com.c_str());
  }
  if (!WaitForPath("/dev/ttyACM0", true, 10000)) Fail("no /dev/ttyACM0 for the ACM gadget");
  return adapters;
}

Adapter* Find(std::vector<Adapter>& adapters, const UsbAdapter& chip) {
  for (Adapter& a : adapters) {
    if (a.chip == &chip) return &a;
  }
  return nullptr;
}

// QEMU's own FTDI device on xHCI, its CTS fixed while it stays plugged:
// read, then unplugged.
constexpr size_t QemuDeviceVerdicts = 2;
void RunQemuDeviceCases(const Launcher& pinpeek) {
  LoadModuleStage("qemu-device");
  if (!WaitForPath("/dev/ttyUSB0", true, 10000)) Fail("no /dev/ttyUSB0 for QEMU's FTDI device");
  long started = NowMs();
  Run qemu = RunProgram(pinpeek, {"100"});
  Report("qemu_ftdi_device_reads", ReadingProblem(qemu, "COM100:"), NowMs() - started);
  Note("QEMU's FTDI device (a back end without modem lines) read: exit %d", qemu.status);
  // Unplugged: its controller goes, and with it the device and its node.
  if (syscall(SYS_delete_module, "xhci_pci", O_NONBLOCK) != 0) Fail("rmmod xhci_pci");
  if (!WaitForPath("/dev/ttyUSB0", false, 10000)) Fail("/dev/ttyUSB0 stayed after the unplug");
  Report("qemu_ftdi_device_unplugged_before_the_run",
         RunProblem(RunProgram(pinpeek, {"100"}), 255, OpenFailedLine("COM100:")));
}

constexpr size_t NoSuchAdapterVerdicts = 1;
void RunNoSuchAdapterCase(const Launcher& pinpeek) {
  Report("no_such_usb_adapter", RunProblem(RunProgram(pinpeek, {"109"}), 255, OpenFailedLine("COM109:")));
}

// cdc_acm: the tool's reading of whatever the driver reports; what the
// driver reports is noted.
constexpr size_t AcmVerdicts = 4;
void RunAcmCases(const Launcher& pinpeek) {
  int acm = OpenUsbPort("/dev/ttyACM0");
  SetRawAtSpeedZero(acm);
  const char acm_name[] = "COM200:";
  int lines_closed = ModemLines(acm);
  Report("acm_device_side_closed_reads", ReadingProblem(RunProgram(pinpeek, {"200"}), acm_name));
  int device_side = open("/dev/ttyGS0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (device_side < 0) Fail("open /dev/ttyGS0");
  usleep(100000);
  int lines_open = ModemLines(acm);
  Run acm_open = RunProgram(pinpeek, {"200"});
  Report("acm_device_side_open_reads", ReadingProblem(acm_open, acm_name));
  Run acm_quiet = RunProgram(pinpeek, {"/n", "200"});
  Report("acm_quiet", acm_quiet.output.empty() && acm_quiet.errors.empty() && acm_quiet.status == acm_open.status
                          ? "" : "exit " + std::to_string(acm_quiet.status) + ", output \"" + Printable(acm_quiet.output) + "\"");
  close(device_side);
  Note("cdc_acm lines, device side closed: 0x%X, open: 0x%X (CTS 0x%X, DSR 0x%X, CD 0x%X); pinpeek read exit %d",
       lines_closed, lines_open, TIOCM_CTS, TIOCM_DSR, TIOCM_CAR, acm_open.status);
  Report("acm_no_such_second_device", RunProblem(RunProgram(pinpeek, {"201"}), 255, OpenFailedLine("COM201:")));
}

// No byte reached any adapter's bulk-out in the whole boot.
constexpr size_t NothingSentVerdicts = 1;
void RunNothingSentCase(const std::vector<Adapter>& adapters) {
  long sent = 0;
  for (const Adapter& a : adapters) sent += a.state->bulk_out_bytes;
  Report("nothing_sent_to_any_adapter", sent == 0 ? "" : std::to_string(sent) + " bytes arrived on bulk-out");
}

}  // namespace

int UsbTest() {
  // Every verdict counted where it is given: the tables, and beside them
  // each group's own.
  size_t verdicts = QemuDeviceVerdicts + NoSuchAdapterVerdicts + AcmVerdicts + NothingSentVerdicts;
  for (const RegisteredAdapter& registered : AdapterRegistry) verdicts += registered.cases().size();
  AnnounceCases(verdicts);
  const Launcher pinpeek = UsbLauncher();

  LoadModuleStage("drivers");
  RunQemuDeviceCases(pinpeek);
  std::vector<Adapter> adapters = StartAdapters();
  RunNoSuchAdapterCase(pinpeek);
  for (Adapter& a : adapters) RunAdapterTable(&a);
  RunAcmCases(pinpeek);
  RunNothingSentCase(adapters);
  return Result();
}

// The figures: how long a run takes on each adapter, pinpeek the port's
// only opener, and how soon a PL2303's first read after a change is right.
// What the kernel does is noted; each adapter's case is that every timed run
// ended as the tool must, with CTS asserted and the quiet switch.
int UsbFigures() {
  LoadModuleStage("drivers");
  std::vector<Adapter> adapters = StartAdapters();
  AnnounceCases(adapters.size());
  // How long a run takes on each adapter, pinpeek the port's only opener.
  Timing pl2303[2] = {}, cp2102[2] = {};
  for (Adapter& a : adapters) {
    Hold(&a);
    SetAdapterLines(a.state, Cts);
    Timing at_9600 = TimeRuns(&a, B9600, 9);
    Timing at_0 = TimeRuns(&a, B0, 9);
    Note("%s run time, pinpeek the only opener: at 9600 median %ld ms (%ld-%ld), saved at speed 0 median %ld ms (%ld-%ld)",
         a.chip->name, at_9600.median, at_9600.low, at_9600.high, at_0.median, at_0.low, at_0.high);
    const int wrong = at_9600.wrong + at_0.wrong;
    Report((std::string(a.chip->name) + "_timed_runs_read_cts").c_str(),
           wrong == 0 ? "" : std::to_string(wrong) + " of 18 timed runs did not end 1 with nothing written");
    if (a.chip == &Pl2303Adapter) {
      pl2303[0] = at_9600;
      pl2303[1] = at_0;
      ProbeFirstRead(&a, B0, "at speed 0", 40);
      ProbeFirstRead(&a, B9600, "at 9600", 10);
      ToolFirstReads(&a, B0, "at speed 0", 20);
      ToolFirstReads(&a, B9600, "at 9600", 10);
    }
    if (a.chip == &Cp2102Adapter) {
      cp2102[0] = at_9600;
      cp2102[1] = at_0;
    }
  }
  Note("pl2303 against cp2102, median run time: at 9600 %.1fx, saved at speed 0 %.1fx",
       cp2102[0].median > 0 ? static_cast<double>(pl2303[0].median) / cp2102[0].median : 0.0,
       cp2102[1].median > 0 ? static_cast<double>(pl2303[1].median) / cp2102[1].median : 0.0);

  return Result();
}

int UsbDemo() {
  LoadModuleStage("drivers");
  std::vector<Adapter> adapters = StartAdapters();
  Adapter* ftdi = Find(adapters, Ft232rAdapter);
  Hold(ftdi);
  const Launcher pinpeek = PinpeekLauncher();
  const std::vector<std::string> arguments = {ftdi->com.substr(3)};
  const std::string command = "pinpeek " + arguments[0];
  std::printf("DEMO an FT232R adapter on %s (%s, ftdi_sio); the gadget sets its CTS:\n", ftdi->com.c_str(),
              ftdi->path.c_str());
  const std::string port_name = ftdi->com + ":";
  bool all_as_expected = true;
  for (int round = 0; round < 3; ++round) {
    SetAdapterLines(ftdi->state, Cts);
    WaitForLines(ftdi->held, Cts);
    all_as_expected &= ShowExpected("CTS asserted", command.c_str(), RunProgram(pinpeek, arguments), 1,
                                    ReportLine(port_name.c_str(), 1));
    SetAdapterLines(ftdi->state, 0);
    WaitForLines(ftdi->held, 0);
    all_as_expected &= ShowExpected("CTS clear", command.c_str(), RunProgram(pinpeek, arguments), 0,
                                    ReportLine(port_name.c_str(), 0));
  }
  return all_as_expected ? 0 : 1;
}
