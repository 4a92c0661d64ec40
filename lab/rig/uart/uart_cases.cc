// SPDX-License-Identifier: MIT
// The 8250 table of cases, how one case runs and is judged, and the UART
// modes (the test and the demo).
#include "uart/uart_cases.h"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/lab_report.h"
#include "common/rig_modes.h"
#include "common/run_report.h"
#include "common/tool_output.h"
#include "uart/uart_control.h"

namespace {

// Runs each row of a table against the loopback UART: sets the port's lines and settings, starts
// the tool as a process of its own, then judges its ending and what it did to the port. One
// descriptor, opened by the mode, serves every row, so whatever a row changes stays until
// ResetPort or the row's own cleanup undoes it. Received bytes are not flushed between rows, which
// lets a single check at the end of the test cover them all. The number of verdicts is announced
// before the first run, so each row has to report exactly one.
const int cts = TIOCM_CTS, dsr = TIOCM_DSR, ri = TIOCM_RNG, cd = TIOCM_CAR;
// Every looped output except RTS, so raising these leaves CTS as the one input still low.
const int others_out = TIOCM_DTR | ModemOut1 | ModemOut2;

// The board's own console UART, where the guest has one: an ARM guest's
// PL011 (ttyAMA0, COM300). QEMU's PL011 models no modem inputs, so its CTS
// reads clear.
std::vector<UartCase> BoardUartCases() {
  struct stat pl011;
  // The device node serves as the test for the UART: without it the table is empty, and UartTest
  // announces one verdict fewer.
  if (stat("/dev/ttyAMA0", &pl011) != 0) return {};
  return {{.name = "pl011_console_is_com300", .arguments = {"300"}, .native_only = true,
           .undriven_port = "COM300:"}};
}

}  // namespace

const std::vector<UartCase>& UartCases() {
  // Built on the first call, in this order, since the rows below copy both strings. The reference
  // returned stays valid until the program ends.
  static const std::string clear = ReportLine("COM2:", 0), asserted = ReportLine("COM2:", 1);
  // `raise` and `expect_inputs` have to agree with the loopback wiring: others_out brings up DSR,
  // RI and CD but not CTS, so that row expects exit status 0. A row without `raise` runs with
  // every output low.
  static const std::vector<UartCase> cases = {
      {.name = "cts_clear", .arguments = {"2"}, .expected_status = 0, .expected_output = clear},
      {.name = "cts_asserted", .raise = TIOCM_RTS, .expect_inputs = cts, .arguments = {"2"}, .expected_status = 1,
       .expected_output = asserted},
      {.name = "quiet_before_port_clear", .arguments = {"/n", "2"}, .expected_status = 0, .expected_output = ""},
      {.name = "quiet_after_port_clear", .arguments = {"2", "-n"}, .expected_status = 0, .expected_output = ""},
      {.name = "quiet_before_port_asserted", .raise = TIOCM_RTS, .expect_inputs = cts, .arguments = {"-N", "2"},
       .expected_status = 1, .expected_output = ""},
      {.name = "quiet_after_port_asserted", .raise = TIOCM_RTS, .expect_inputs = cts, .arguments = {"2", "/N"},
       .expected_status = 1, .expected_output = ""},
      {.name = "dsr_ri_cd_without_cts", .raise = others_out, .expect_inputs = dsr | ri | cd, .arguments = {"2"},
       .expected_status = 0, .expected_output = clear},
      {.name = "all_inputs_asserted", .raise = others_out | TIOCM_RTS, .expect_inputs = cts | dsr | ri | cd,
       .arguments = {"2"}, .expected_status = 1, .expected_output = asserted},
      // Under Wine too: Wine's server opens the port non-blocking, so there
      // is no wait for carrier either.
      {.name = "no_clocal_no_carrier_clear", .clocal = false, .arguments = {"2"}, .expected_status = 0,
       .expected_output = clear},
      {.name = "no_clocal_no_carrier_asserted", .raise = TIOCM_RTS, .expect_inputs = cts, .clocal = false,
       .arguments = {"2"}, .expected_status = 1, .expected_output = asserted},
      // The lock another pinpeek takes; a Windows program knows none.
      {.name = "locked_by_another_program", .raise = TIOCM_RTS, .expect_inputs = cts, .claim = PortClaim::Flock,
       .arguments = {"2"}, .expected_status = 255, .expected_output = OpenFailedLine("COM2:"),
       .native_only = true},
      {.name = "locked_quiet", .raise = TIOCM_RTS, .expect_inputs = cts, .claim = PortClaim::Flock,
       .arguments = {"2", "/n"}, .expected_status = 255, .expected_output = OpenFailedLine("COM2:"),
       .native_only = true},
      // Linux's names for COM100 and COM200: ttyUSB0 and ttyACM0.
      {.name = "no_such_usb_adapter", .arguments = {"100"}, .expected_status = 255,
       .expected_output = OpenFailedLine("COM100:"), .native_only = true},
      {.name = "no_such_acm_device", .arguments = {"200", "/n"}, .expected_status = 255,
       .expected_output = OpenFailedLine("COM200:"), .native_only = true},
      // COM1 is ttyS0: on x86 the console UART, on ARM the first PCI
      // 16550, neither in loopback. (Wine links COM1 to the guest's console
      // on its own.)
      {.name = "default_port_is_com1", .arguments = {}, .native_only = true, .undriven_port = "COM1:"},
  };
  return cases;
}

// Both ways out report one verdict, the early return included, so the announced count holds.
void RunUartCase(int port, const Launcher& launcher, const std::string& name, const UartCase& c) {
  // The reset comes first: it lowers the outputs the last row raised and sets CLOCAL again, so it
  // would undo the two calls below if it followed them.
  ResetPort(port);
  RaiseLines(port, c.raise);
  SetLocalMode(port, c.clocal);
  int inputs = ModemLines(port) & (TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR);
  // Keeps a fault in the rig's setup from being reported as a wrong answer by the tool. The match
  // is exact: with RTS raised, CTS alone must read high, and an extra DSR fails the row too.
  if (inputs != c.expect_inputs) {
    char problem[96];
    std::snprintf(problem, sizeof problem, "rig set inputs 0x%X, expected 0x%X", inputs, c.expect_inputs);
    Report(name, problem);
    return;
  }
  // A flock belongs to the open file description, so it conflicts with a lock the tool takes
  // through its own open of the port. LOCK_NB makes a lock held elsewhere an error instead of a
  // wait.
  if (c.claim == PortClaim::Flock && flock(port, LOCK_EX | LOCK_NB) != 0) Fail("flock");
  if (c.claim == PortClaim::Exclusive && ioctl(port, TIOCEXCL) != 0) Fail("TIOCEXCL");
  // Taken after the row's own setup, so that a difference found later arose during the run.
  termios before;
  tcgetattr(port, &before);
  int lines_before = ModemLines(port);

  long started = NowMs();
  Run run = RunProgram(launcher, c.arguments);
  long elapsed = NowMs() - started;

  // The descriptor stays open for the next row, so no close releases the claim. Exclusive mode
  // belongs to the terminal and would refuse later opens as well.
  if (c.claim == PortClaim::Flock) flock(port, LOCK_UN);
  if (c.claim == PortClaim::Exclusive && ioctl(port, TIOCNXCL) != 0) Fail("TIOCNXCL");
  termios after;
  tcgetattr(port, &after);
  int lines_after = ModemLines(port);

  // The run's own ending first; then what it may have done to the port.
  char text[160];
  std::string problem;
  if (c.undriven_port == nullptr) {
    problem = RunProblem(run, c.expected_status, c.expected_output);
  } else if (run.timed_out_ms == 0 && (run.status == 0 || run.status == 1)) {
    // The run's own status is passed as the expected one, so what is tested is the output: status
    // 1 must come with the line for an asserted CTS, status 0 with the line for a clear one. Any
    // other status, such as 255, goes to the branch below.
    problem = RunProblem(run, run.status, ReportLine(c.undriven_port, run.status));
    Note("%s: CTS on %s reads %s (QEMU's state, not the tool's)", name.c_str(), c.undriven_port,
         run.status == 1 ? "asserted" : "clear");
  } else {
    std::snprintf(text, sizeof text, "exit status %d, expected 0 or 1 (output \"%s\")", run.status,
                  Printable(run.output).c_str());
    problem = text;
  }
  // Only the first problem found is reported. These two checks look at the loopback port, also for
  // a row whose tool run opens another one.
  if (problem.empty() && !SameSettings(before, after)) problem = "port settings changed";
  if (problem.empty() && lines_before != lines_after) {
    std::snprintf(text, sizeof text, "modem lines 0x%X became 0x%X", lines_before, lines_after);
    problem = text;
  }
  Report(name, problem, elapsed);
}

void CheckPortReceivedNoBytes(int port) {
  char stray[256];
  // The port is open non-blocking, so an empty one gives EAGAIN, which passes. One read is enough,
  // as a single byte already fails the check.
  ssize_t got = read(port, stray, sizeof stray);
  if (got > 0) {
    Report("port_received_no_bytes", "the port sent \"" + Printable(std::string(stray, static_cast<size_t>(got))) + "\"");
  } else if (got < 0 && errno != EAGAIN) {
    Report("port_received_no_bytes", std::string("read: ") + std::strerror(errno));
  } else {
    Report("port_received_no_bytes", "");
  }
}

int UartTest() {
  int port = OpenLoopbackPort();
  const Launcher pinpeek = PinpeekLauncher();
  const std::vector<UartCase>& cases = UartCases();
  const std::vector<UartCase> board_uarts = BoardUartCases();
  // The 15 rows of the table and the final check make 16 verdicts, or 17 where the guest has
  // ttyAMA0.
  AnnounceCases(cases.size() + board_uarts.size() + PortEndChecks);
  for (const UartCase& c : cases) RunUartCase(port, pinpeek, c.name, c);
  for (const UartCase& c : board_uarts) RunUartCase(port, pinpeek, c.name, c);
  CheckPortReceivedNoBytes(port);
  return Result();
}

int UartDemo() {
  int port = OpenLoopbackPort();
  const Launcher pinpeek = PinpeekLauncher();
  constexpr int Rounds = 3;
  // Two runs a round and the quiet run at the end: 2 * 3 + 1 = 7.
  AnnounceCases(2 * Rounds + 1);
  for (int round = 0; round < Rounds; ++round) {
    RaiseLines(port, TIOCM_RTS);
    ShowExpected("RTS raised", "pinpeek 2", RunProgram(pinpeek, {"2"}), 1, ReportLine("COM2:", 1));
    sleep(1);
    // Nothing resets the port between the demo's runs, so RTS stays up until it is dropped here.
    DropLines(port, TIOCM_RTS);
    ShowExpected("RTS dropped", "pinpeek 2", RunProgram(pinpeek, {"2"}), 0, ReportLine("COM2:", 0));
    sleep(1);
  }
  RaiseLines(port, TIOCM_RTS);
  // A quiet run has no line to show, so the verdict's own name carries the byte count and the exit
  // status.
  Run quiet = RunProgram(pinpeek, {"2", "/n"});
  char shown[128];
  std::snprintf(shown, sizeof shown, "rig: RTS raised    pinpeek 2 /n: no output (%zu bytes)  exit status %d",
                quiet.output.size(), quiet.status);
  Report(shown, RunProblem(quiet, 1, ""));
  return Result();
}
