// SPDX-License-Identifier: MIT
// The cases on USB adapters: QEMU's own FTDI device, an FT232R gadget on
// ftdi_sio whose lines the rig sets, and a CDC-ACM gadget on cdc_acm.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kernel_modules.h"
#include "lab_report.h"
#include "rig_modes.h"
#include "tool_output.h"
#include "uart_control.h"
#include "usb_gadget.h"

namespace {

bool WaitForPath(const char* path, bool present, int timeout_ms) {
  for (long deadline = NowMs() + timeout_ms; NowMs() < deadline; usleep(5000)) {
    if ((access(path, F_OK) == 0) == present) return true;
  }
  return false;
}

// Opens a USB serial port for the rig to hold through the cases, at speed 0,
// so that no run's open raises DTR and RTS, and no run is the last close.
int HoldUsbPort(const char* path) {
  int port = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port < 0) Fail(path);
  SetRawAtSpeedZero(port);
  return port;
}

struct UsbCase {
  const char* name;
  int modem_status;         // what the FT232R gadget reports
  bool stall;               // the gadget stalls GET_MODEM_STATUS
  std::vector<std::string> arguments;
  int expected_status;
  std::string expected_output;
  int expected_status_requests;  // GET_MODEM_STATUS requests the run causes; -1: not counted
};

// One run against an FTDI or ACM port that the rig holds (`holder`, or -1):
// exact bytes and status, the requests the gadget saw, nothing sent, no
// setting changed. Returns the run's wall time.
long RunUsbCase(FtdiGadget* gadget, int holder, const UsbCase& c) {
  if (gadget) {
    gadget->modem_status = c.modem_status;
    gadget->stall_modem_status = c.stall;
  }
  termios before = {};
  if (holder >= 0) tcgetattr(holder, &before);
  int status_requests = gadget ? gadget->modem_status_requests.load() : 0;
  int control_requests = gadget ? gadget->modem_control_requests.load() : 0;
  long bulk_out = gadget ? gadget->bulk_out_bytes.load() : 0;
  long started = NowMs();
  Run run = RunProgram(PinpeekLauncher(), c.arguments);
  long elapsed = NowMs() - started;
  if (gadget) gadget->stall_modem_status = false;
  termios after = {};
  if (holder >= 0) tcgetattr(holder, &after);

  // The run's own ending first; then what reached the adapter.
  std::string problem = RunProblem(run, c.expected_status, c.expected_output);
  char text[160];
  int requests = gadget ? gadget->modem_status_requests - status_requests : 0;
  if (problem.empty() && holder >= 0 && !SameSettings(before, after)) problem = "port settings changed";
  if (problem.empty() && gadget && c.expected_status_requests >= 0 && requests != c.expected_status_requests) {
    std::snprintf(text, sizeof text, "%d modem-status requests, expected %d", requests, c.expected_status_requests);
    problem = text;
  }
  if (problem.empty() && gadget && holder >= 0 && gadget->modem_control_requests != control_requests) {
    problem = "the run set DTR or RTS";
  }
  if (problem.empty() && gadget && gadget->bulk_out_bytes != bulk_out) problem = "the run sent data to the adapter";
  Report(c.name, problem, elapsed);
  return elapsed;
}

// The FT232R gadget and the ACM gadget on dummy_hcd's two controllers.
FtdiGadget* StartGadgets() {
  LoadModuleStage("gadgets");
  FtdiGadget* gadget = StartFtdiGadget("dummy_udc.0");
  if (gadget == nullptr) Fail("FT232R gadget");
  if (!StartAcmGadget("dummy_udc.1")) Fail("ACM gadget");
  if (!WaitForPath("/dev/ttyUSB0", true, 10000)) Fail("no /dev/ttyUSB0 for the FT232R gadget");
  if (!WaitForPath("/dev/ttyACM0", true, 10000)) Fail("no /dev/ttyACM0 for the ACM gadget");
  return gadget;
}

}  // namespace

int UsbTest() {
  AnnounceCases(21);
  const std::string asserted = ReportLine("COM100:", 1), clear = ReportLine("COM100:", 0);

  // QEMU's own FTDI device on xHCI, its CTS fixed while it stays plugged
  // (asserted: its back end has no modem lines).
  LoadModuleStage("drivers");
  LoadModuleStage("qemu-device");
  if (!WaitForPath("/dev/ttyUSB0", true, 10000)) Fail("no /dev/ttyUSB0 for QEMU's FTDI device");
  RunUsbCase(nullptr, -1, {"qemu_ftdi_device_cts_asserted", 0, false, {"100"}, 1, asserted, -1});
  // Unplugged: its controller goes, and with it the device and its node.
  if (syscall(SYS_delete_module, "xhci_pci", O_NONBLOCK) != 0) Fail("rmmod xhci_pci");
  if (!WaitForPath("/dev/ttyUSB0", false, 10000)) Fail("/dev/ttyUSB0 stayed after the unplug");
  RunUsbCase(nullptr, -1, {"qemu_ftdi_device_unplugged_before_the_run", 0, false, {"100"}, 255,
                           OpenFailedLine("COM100:"), -1});

  FtdiGadget* gadget = StartGadgets();
  int ftdi = HoldUsbPort("/dev/ttyUSB0");
  int acm = HoldUsbPort("/dev/ttyACM0");
  const std::vector<UsbCase> ftdi_cases = {
      {"ftdi_cts_asserted", FtdiCts, false, {"100"}, 1, asserted, 1},
      {"ftdi_cts_clear", 0, false, {"100"}, 0, clear, 1},
      {"ftdi_dsr_ri_dcd_without_cts", FtdiDsr | FtdiRi | FtdiDcd, false, {"100"}, 0, clear, 1},
      {"ftdi_all_lines_asserted", FtdiCts | FtdiDsr | FtdiRi | FtdiDcd, false, {"100"}, 1, asserted, 1},
      {"ftdi_quiet_before_port_asserted", FtdiCts, false, {"/n", "100"}, 1, "", 1},
      {"ftdi_quiet_after_port_clear", 0, false, {"100", "-N"}, 0, "", 1},
      {"ftdi_cts_asserted_again", FtdiCts, false, {"100"}, 1, asserted, 1},
      {"ftdi_no_such_second_adapter", FtdiCts, false, {"101"}, 255, OpenFailedLine("COM101:"), 0},
  };
  for (const UsbCase& c : ftdi_cases) RunUsbCase(gadget, ftdi, c);
  // An adapter that stops answering: ftdi_sio's TIOCMGET fails (EIO).
  long stalled = RunUsbCase(gadget, ftdi, {"ftdi_modem_status_stalled", FtdiCts, true, {"100"}, 254,
                                           StatusReadFailedLine(), 1});
  long stalled_quiet = RunUsbCase(gadget, ftdi, {"ftdi_modem_status_stalled_quiet", FtdiCts, true,
                                                 {"100", "/n"}, 254, StatusReadFailedLine(), 1});
  std::printf("LAB NOTE a stalled modem-status request: the runs took %ld and %ld ms\n", stalled, stalled_quiet);

  // cdc_acm reports CTS asserted whatever the device says; DSR and DCD
  // follow whether the device side (ttyGS0) is open.
  const std::string acm_asserted = ReportLine("COM200:", 1);
  int lines_closed = ModemLines(acm);
  RunUsbCase(nullptr, acm, {"acm_cts_asserted_device_side_closed", 0, false, {"200"}, 1, acm_asserted, -1});
  int device_side = open("/dev/ttyGS0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (device_side < 0) Fail("open /dev/ttyGS0");
  usleep(100000);
  int lines_open = ModemLines(acm);
  RunUsbCase(nullptr, acm, {"acm_cts_asserted_device_side_open", 0, false, {"200"}, 1, acm_asserted, -1});
  RunUsbCase(nullptr, acm, {"acm_quiet", 0, false, {"/n", "200"}, 1, "", -1});
  close(device_side);
  std::printf("LAB NOTE cdc_acm lines, device side closed: 0x%X, open: 0x%X (CTS 0x%X, DSR 0x%X, CD 0x%X)\n",
              lines_closed, lines_open, TIOCM_CTS, TIOCM_DSR, TIOCM_CAR);
  Report("acm_dsr_cd_follow_the_device_side",
         (lines_closed & TIOCM_CTS) && (lines_open & TIOCM_CTS) &&
                 (lines_open & (TIOCM_DSR | TIOCM_CAR)) != (lines_closed & (TIOCM_DSR | TIOCM_CAR))
             ? ""
             : "DSR and CD did not change with the device side");
  RunUsbCase(nullptr, -1, {"acm_no_such_second_device", 0, false, {"201"}, 255, OpenFailedLine("COM201:"), -1});

  // pinpeek as the only opener of a port at 9600 baud: the kernel raises
  // DTR and RTS at the open and drops them at the last close (HUPCL).
  termios settings;
  tcgetattr(ftdi, &settings);
  cfsetospeed(&settings, B9600);
  settings.c_cflag |= HUPCL;
  tcsetattr(ftdi, TCSANOW, &settings);
  close(ftdi);
  usleep(50000);
  gadget->modem_control_raised = 0;
  int control_before = gadget->modem_control_requests;
  RunUsbCase(gadget, -1, {"ftdi_only_opener_reads_twice", FtdiCts, false, {"100"}, 1, asserted, 2});
  int raised = gadget->modem_control_raised, left = gadget->modem_control;
  std::printf("LAB NOTE ftdi_sio, pinpeek the only opener at 9600 baud: %d SET_MODEM_CTRL requests, "
              "raised 0x%X, left 0x%X (DTR 0x1, RTS 0x2)\n",
              gadget->modem_control_requests - control_before, raised, left);
  Report("ftdi_open_raises_and_close_drops_dtr_rts",
         raised == (FtdiDtr | FtdiRts) && left == 0 ? "" : "DTR and RTS were not raised and dropped");

  // Unplugged before the run: the host drops the adapter, its node goes.
  if (!UnplugFtdiGadget()) Fail("unplug the FT232R");
  if (!WaitForPath("/dev/ttyUSB0", false, 10000)) Fail("/dev/ttyUSB0 stayed after the unplug");
  RunUsbCase(nullptr, -1, {"ftdi_unplugged_before_the_run", 0, false, {"100", "/n"}, 255,
                           OpenFailedLine("COM100:"), -1});
  Report("nothing_sent_to_the_adapter", gadget->bulk_out_bytes == 0 ? "" : "bulk-out data arrived");
  return Result();
}

int UsbDemo() {
  LoadModuleStage("drivers");
  FtdiGadget* gadget = StartGadgets();
  int ftdi = HoldUsbPort("/dev/ttyUSB0");
  (void)ftdi;
  const Launcher pinpeek = PinpeekLauncher();
  std::printf("DEMO an FT232R adapter on COM100 (ttyUSB0, ftdi_sio); the gadget sets its CTS:\n");
  for (int round = 0; round < 3; ++round) {
    gadget->modem_status = FtdiCts;
    Show("CTS asserted", "pinpeek 100", RunProgram(pinpeek, {"100"}));
    gadget->modem_status = 0;
    Show("CTS clear", "pinpeek 100", RunProgram(pinpeek, {"100"}));
  }
  return 0;
}
