// SPDX-License-Identifier: MIT
// The cases on the guest's 8250 UART in loopback (ttyS1, COM2): one table,
// which the native pinpeek runs in full and pinpeek.exe under Wine runs with
// its own launcher (wine_cases.cc).
#ifndef PINPEEK_LAB_UART_CASES_H_
#define PINPEEK_LAB_UART_CASES_H_

#include <cstddef>
#include <string>
#include <vector>

#include "common/process_runner.h"

// What the rig claims on the port while a case runs.
enum class PortClaim {
  None,
  Flock,      // flock(LOCK_EX), as another pinpeek would
  Exclusive,  // TIOCEXCL, as a terminal program may
};

// A row names its fields (designated initializers); `arguments` has no
// default, so that a row without it draws a warning.
struct UartCase {
  const char* name;
  int raise = 0;                        // output lines to raise (RTS, DTR, OUT1, OUT2)
  int expect_inputs = 0;                // input lines the rig must see before the run
  bool clocal = true;                   // CLOCAL during the run
  PortClaim claim = PortClaim::None;    // what the rig claims on the port during the run
  std::vector<std::string> arguments;
  int expected_status = 0;
  std::string expected_output = {};
  bool native_only = false;             // a Linux matter (flock, Linux's port names): not under Wine
  // A port whose CTS the rig does not drive (`expected_status` and
  // `expected_output` unused): the tool must open it and report whichever
  // state it reads, its exit status matching its line; the state itself is
  // QEMU's, and only noted.
  const char* undriven_port = nullptr;
};

// The 8250 table.
const std::vector<UartCase>& UartCases();

// Runs one case with `launcher` on the rig's `port`, reported as `name`:
// exact status and bytes, then no setting and no modem line changed.
void RunUartCase(int port, const Launcher& launcher, const std::string& name, const UartCase& c);

// The verdicts CheckPortReceivedNoBytes gives.
constexpr size_t PortEndChecks = 1;

// The last verdict of every 8250 mode: loopback returns every byte sent, so
// anything waiting on the port came from a run.
void CheckPortReceivedNoBytes(int port);

#endif  // PINPEEK_LAB_UART_CASES_H_
