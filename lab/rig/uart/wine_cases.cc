// SPDX-License-Identifier: MIT
// pinpeek.exe under Wine in the guest, against the same 8250 UART: the 8250
// table with Wine's launcher, then the cases only Wine has.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/lab_files.h"
#include "common/lab_report.h"
#include "common/rig_modes.h"
#include "common/run_report.h"
#include "common/tool_output.h"
#include "uart/uart_cases.h"
#include "uart/uart_control.h"

namespace {

// pinpeek.exe under Wine, inside the host's root file system (read-only,
// with a tmpfs on top), as the owner of the Wine prefix that the lab made on
// the host: COM2 and COM12 both map to ttyS1, COM9 to nothing.
Launcher WineLauncher() {
  const std::string prefix = ReadLabFile("/lab/wineprefix");
  unsigned uid = 0, gid = 0;
  if (std::sscanf(ReadLabFile("/lab/wineuser").c_str(), "%u %u", &uid, &gid) != 2) Fail("/lab/wineuser");
  Launcher wine;
  wine.command = {"/usr/bin/wine", "/lab/pinpeek.exe"};
  // Home and XDG folders on the guest's tmpfs, and no menu builder: as on
  // the host (pinpeek_harness/wine.py), nothing of Wine's lands in a home.
  wine.environment = {"WINEPREFIX=" + prefix, "WINEARCH=win32", "WINEDEBUG=-all",
                      "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d", "DISPLAY=", "HOME=/tmp",
                      "XDG_DATA_HOME=/tmp/data", "XDG_CONFIG_HOME=/tmp/config", "XDG_CACHE_HOME=/tmp/cache",
                      "PATH=/usr/bin:/bin"};
  wine.drop_privileges = true;
  wine.uid = uid;
  wine.gid = gid;
  wine.timeout_ms = 30000;
  return wine;
}

// Starts one Wine server for the whole boot (every later run then takes a
// second, not ten) and makes the first run, which starts Wine's services.
void StartWine(const Launcher& wine) {
  Launcher server = wine;
  server.command = {"/usr/bin/wineserver", "-p"};
  Run started = RunProgram(server, {});
  if (started.status != 0) {
    BailOut("wineserver -p ended with %d: %s", started.status, Printable(started.errors).c_str());
    _exit(2);
  }
  Launcher first_run = wine;
  first_run.timeout_ms = 120000;
  long warm_start = NowMs();
  Run warm = RunProgram(first_run, {"9", "/n"});
  Note("first wine run: status %d in %ld ms", warm.status, NowMs() - warm_start);
}

// The COM links Wine keeps in the prefix, after its start in the guest.
std::string ComLinks(const std::string& prefix) {
  std::string links;
  for (int number = 1; number <= 20; ++number) {
    std::string link = prefix + "/dosdevices/com" + std::to_string(number);
    char target[256];
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length < 0) continue;
    target[length] = '\0';
    links += " com" + std::to_string(number) + "->" + target;
  }
  return links;
}

// What only pinpeek.exe under Wine meets.
std::vector<UartCase> WineOnlyCases() {
  return {
      // "\\.\COM12" is the only spelling under which Windows opens COM10 and up.
      {.name = "com12_reaches_the_same_uart", .raise = TIOCM_RTS, .expect_inputs = TIOCM_CTS, .arguments = {"12"},
       .expected_status = 1, .expected_output = ReportLine("COM12:", 1)},
      {.name = "unmapped_port", .raise = TIOCM_RTS, .expect_inputs = TIOCM_CTS, .arguments = {"9"},
       .expected_status = 255, .expected_output = OpenFailedLine("COM9:")},
      // Without CAP_SYS_ADMIN, Wine's server is refused the port (EBUSY),
      // as Windows refuses a port in use: the open failure.
      {.name = "port_held_with_tiocexcl", .raise = TIOCM_RTS, .expect_inputs = TIOCM_CTS,
       .claim = PortClaim::Exclusive, .arguments = {"2"}, .expected_status = 255,
       .expected_output = OpenFailedLine("COM2:")},
  };
}

// The verdict on the prefix itself, before the cases.
constexpr size_t WinePrefixChecks = 1;

}  // namespace

int WineTest() {
  int port = OpenLoopbackPortAsControllingTerminal();
  const Launcher wine = WineLauncher();
  StartWine(wine);
  // Wine links the guest's free UARTs to free COM numbers on its own; the
  // cases use only the numbers the lab mapped, and COM9, which must stay free.
  const std::string links = ComLinks(ReadLabFile("/lab/wineprefix"));
  Note("Wine's COM links in the guest:%s", links.c_str());

  std::vector<UartCase> cases;
  for (const UartCase& c : UartCases()) {
    if (!c.native_only) cases.push_back(c);
  }
  for (const UartCase& c : WineOnlyCases()) cases.push_back(c);
  AnnounceCases(WinePrefixChecks + cases.size() + PortEndChecks);
  Report("wine_com9_is_not_linked", links.find(" com9->") == std::string::npos ? "" : "Wine linked COM9");
  for (const UartCase& c : cases) RunUartCase(port, wine, std::string("wine_") + c.name, c);
  CheckPortReceivedNoBytes(port);
  return Result();
}

int WineDemo() {
  int port = OpenLoopbackPortAsControllingTerminal();
  const Launcher wine = WineLauncher();
  Note("demo: starting Wine in the guest (its first run takes about ten seconds)");
  StartWine(wine);
  constexpr int Rounds = 2;
  AnnounceCases(2 * Rounds);
  for (int round = 0; round < Rounds; ++round) {
    RaiseLines(port, TIOCM_RTS);
    ShowExpected("RTS raised", "wine pinpeek.exe 2", RunProgram(wine, {"2"}), 1, ReportLine("COM2:", 1));
    DropLines(port, TIOCM_RTS);
    ShowExpected("RTS dropped", "wine pinpeek.exe 2", RunProgram(wine, {"2"}), 0, ReportLine("COM2:", 0));
  }
  return Result();
}
