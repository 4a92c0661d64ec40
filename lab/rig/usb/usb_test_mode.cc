// SPDX-License-Identifier: MIT
// The usb-test mode: QEMU's own FTDI device; every registered adapter's
// gadget, whose lines the rig sets, with its case table; a PL2303 run 100
// times back to back; a PL2303 under a stable name, a link as a udev rule
// makes it; a CDC-ACM gadget on cdc_acm; and, at the end, that no byte
// reached any adapter.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "chips/registry.h"
#include "common/kernel_modules.h"
#include "common/lab_report.h"
#include "common/rig_modes.h"
#include "common/run_report.h"
#include "common/tool_output.h"
#include "uart/uart_control.h"
#include "usb/usb_case_engine.h"

namespace {

// A reading of a device whose lines the rig does not set: the status and
// the line must agree.
std::string ReadingProblem(const Run& run, const char* com_name) {
  std::string problem = RunProblem(run, 1, ReportLine(com_name, 1));
  if (!problem.empty()) problem = RunProblem(run, 0, ReportLine(com_name, 0));
  return problem.empty() ? "" : "not a reading: exit " + std::to_string(run.status) + ", output \"" + Printable(run.output) + "\"";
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

// A tight loop of runs on one PL2303, its port left closed at 9600 baud
// with HUPCL, so that each run's close is the last and meets the drain
// delay: the helper that makes that close holds the port's lock until it
// has closed, and the tool waits for it, so no run may meet the previous
// run's lock (255). Runs before the PL2303's table, which ends unplugged.
constexpr size_t BackToBackVerdicts = 1;
// The build sets the count: 100, and fewer in the sanitized tree, whose
// runs under a sanitizer runtime each take seconds in the guest.
constexpr int BackToBackRuns = PINPEEK_LAB_BACK_TO_BACK_RUNS;
void RunBackToBackCase(std::vector<Adapter>* adapters, const Launcher& pinpeek) {
  for (Adapter& a : *adapters) {
    if (std::string(a.chip->driver) != "pl2303") continue;
    LeaveClosed(&a, B9600);
    const std::string port_name = a.com + ":";
    int locked = 0, other = 0;
    long started = NowMs();
    for (int run = 0; run < BackToBackRuns; ++run) {
      Run r = RunProgram(pinpeek, {a.com.substr(3)});
      if (r.status == 255) {
        ++locked;
      } else if (!RunProblem(r, 0, ReportLine(port_name.c_str(), 0)).empty() &&
                 !RunProblem(r, 1, ReportLine(port_name.c_str(), 1)).empty()) {
        ++other;
      }
    }
    long elapsed = NowMs() - started;
    std::string problem;
    if (locked != 0 || other != 0) {
      problem = std::to_string(locked) + " of " + std::to_string(BackToBackRuns) + " runs met a lock (255), " +
                std::to_string(other) + " gave no reading";
    }
    Report("pl2303_back_to_back_runs_meet_no_lock", problem);
    Note("pl2303: %d runs back to back in %ld ms", BackToBackRuns, elapsed);
    return;
  }
  Report("pl2303_back_to_back_runs_meet_no_lock", "no pl2303 adapter");
}

// The manual's recipe for one number per adapter: a link below
// /dev/pinpeek/, as the udev rule's SYMLINK+="pinpeek/400" makes it (the
// guest has no udev: the rig makes the link, relative, as udev does).
// pinpeek 400 must read the PL2303 behind it with the line naming COM400:,
// and its close must still be the helper's: the gadget holds the run's last
// control request (the close's DTR/RTS drop, with HUPCL), and answers it
// after, while the rig looks at which process is in close(). A link to no
// terminal, and one whose adapter is gone, end as a node there would.
constexpr char StableFolder[] = "/dev/pinpeek";
constexpr char StableName[] = "/dev/pinpeek/400";
constexpr char StableComName[] = "COM400:";
struct StableNameCase {
  const char* name;
  const char* link_target;    // "@": the PL2303's own node
  int status;                 // the run's exit status; its line follows from it
  bool close_held = false;    // the close's last request held, its closer looked at
};
constexpr StableNameCase StableNameCases[] = {
    {.name = "stable_name_reads_the_pl2303", .link_target = "@", .status = 1},
    {.name = "stable_name_close_is_the_helpers", .link_target = "@", .status = 1, .close_held = true},
    {.name = "stable_name_to_no_terminal", .link_target = "/dev/null", .status = 254},
    {.name = "stable_name_of_an_absent_adapter", .link_target = "../ttyUSB95", .status = 255},
};
constexpr size_t StableNameVerdicts = std::size(StableNameCases);

// Who is in close() while the close's last request is held: "" when it is a
// process the tool started, and not the tool's own.
std::string CloserProblem(pid_t tool) {
  const std::vector<long> calls = SystemCallsOfRun(tool);
  if (calls[0] == SYS_close) return "the tool's own process makes the last close";
  for (size_t started = 1; started < calls.size(); ++started) {
    if (calls[started] == SYS_close) return "";
  }
  return "no process the tool started is in close(), the tool in call " + std::to_string(calls[0]);
}

void RunStableNameCases(std::vector<Adapter>* adapters, const Launcher& pinpeek) {
  Adapter* pl2303 = nullptr;
  for (Adapter& a : *adapters) {
    if (std::string(a.chip->driver) == "pl2303") pl2303 = &a;
  }
  if (access(StableName, F_OK) == 0) Fail("/dev/pinpeek/400 is there already");
  if (mkdir(StableFolder, 0755) != 0 && errno != EEXIST) Fail("mkdir /dev/pinpeek");
  int requests_of_a_run = 0;
  for (const StableNameCase& c : StableNameCases) {
    if (pl2303 == nullptr) {
      Report(c.name, "no pl2303 adapter");
      continue;
    }
    AdapterState* s = pl2303->state;
    // pinpeek the port's only opener, saved at 9600 with HUPCL: its close
    // is the last, and meets the drain delay.
    LeaveClosed(pl2303, B9600);
    SetAdapterLines(s, Cts);
    const std::string own_node = "../" + pl2303->path.substr(std::strlen("/dev/"));
    const std::string target = std::strcmp(c.link_target, "@") == 0 ? own_node : c.link_target;
    if (symlink(target.c_str(), StableName) != 0) Fail("symlink /dev/pinpeek/400");
    const int mark = s->control_requests;
    if (c.close_held) {
      s->answer_held = true;
      s->hold_at = mark + requests_of_a_run;
    }
    StartedProgram program = StartProgram(pinpeek, {"400"});
    std::string closer_problem;
    if (c.close_held) {
      const long deadline = NowMs() + 10000;
      while (s->holding != mark + requests_of_a_run && NowMs() < deadline) usleep(200);
      closer_problem = "the close's last request never came";
      if (s->holding == mark + requests_of_a_run) {
        // The closer may be seen still running (preempted after it sent the
        // request, before it sleeps in the transfer): it is looked at again
        // until it sleeps, well within the driver's 5 s transfer timeout.
        for (const long asleep_by = NowMs() + 3000; NowMs() < asleep_by; usleep(1000)) {
          closer_problem = CloserProblem(program.pid);
          if (closer_problem.empty() || SystemCallOf(program.pid) == SYS_close) break;
        }
      }
      s->hold_at = 0;
    }
    Run run = FinishProgram(&program);
    s->answer_held = false;
    if (!c.close_held && target == own_node) requests_of_a_run = s->control_requests - mark;
    unlink(StableName);
    const std::string line = c.status == 255   ? OpenFailedLine(StableComName)
                             : c.status == 254 ? StatusReadFailedLine()
                                               : ReportLine(StableComName, c.status);
    std::string problem = RunProblem(run, c.status, line);
    if (problem.empty()) problem = closer_problem;
    Report(c.name, problem, run.ended_ms - run.started_ms);
  }
  if (pl2303 != nullptr) Note("stable name: a pl2303 run through %s made %d control requests", StableName,
                              requests_of_a_run);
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
  size_t verdicts =
      QemuDeviceVerdicts + NoSuchAdapterVerdicts + BackToBackVerdicts + StableNameVerdicts + AcmVerdicts +
      NothingSentVerdicts;
  for (const RegisteredAdapter& registered : AdapterRegistry) verdicts += registered.cases().size();
  AnnounceCases(verdicts);
  const Launcher pinpeek = UsbLauncher();

  LoadModuleStage("drivers");
  RunQemuDeviceCases(pinpeek);
  std::vector<Adapter> adapters = StartAdapters();
  RunNoSuchAdapterCase(pinpeek);
  RunBackToBackCase(&adapters, pinpeek);
  RunStableNameCases(&adapters, pinpeek);
  for (Adapter& a : adapters) RunAdapterTable(&a);
  RunAcmCases(pinpeek);
  RunNothingSentCase(adapters);
  return Result();
}
