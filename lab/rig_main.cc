// SPDX-License-Identifier: MIT
// The lab rig: runs inside the QEMU guest, drives the guest's serial ports
// and runs pinpeek against them, each case as a separate process. The lab
// (lab.py) names the mode:
//
//   rig uart-test   the 8250 cases; one "LAB ..." line each on standard output
//   rig uart-demo   raise and drop RTS a few times while pinpeek reports CTS
//   rig wine-test   the 8250 cases and Wine's own, for pinpeek.exe under Wine
//   rig wine-demo   the demo, with pinpeek.exe under Wine
//   rig usb-test    the cases on USB adapters: ftdi_sio, pl2303, cp210x, ch341, cdc_acm
//   rig usb-figures run times on each USB adapter, the PL2303's first read
//   rig usb-demo    the demo, on an FTDI adapter
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "rig_modes.h"

namespace {

struct Mode {
  const char* name;
  int (*run)();
};

const Mode Modes[] = {
    {"uart-test", UartTest}, {"uart-demo", UartDemo}, {"wine-test", WineTest},
    {"wine-demo", WineDemo}, {"usb-test", UsbTest}, {"usb-figures", UsbFigures},
    {"usb-demo", UsbDemo},
};

// The rig drives serial ports as it likes: it runs only as the lab guest's
// program, whose kernel command line the lab writes.
bool InsideTheLabGuest() {
  int fd = open("/proc/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char line[4096] = {};
  ssize_t got = read(fd, line, sizeof line - 1);
  close(fd);
  return got > 0 && std::strstr(line, "lab.mode=") != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (!InsideTheLabGuest()) {
    std::printf("rig: runs only inside the lab's QEMU guest (no lab.mode= on the kernel command line)\n");
    return 2;
  }
  if (argc == 2) {
    for (const Mode& mode : Modes) {
      if (std::strcmp(argv[1], mode.name) == 0) return mode.run();
    }
  }
  // LAB ERROR, so that the lab shows it as the reason the guest's run failed.
  std::printf("LAB ERROR rig: unknown mode \"%s\"; the modes are:", argc > 1 ? argv[1] : "");
  for (const Mode& mode : Modes) std::printf(" %s", mode.name);
  std::printf("\n");
  return 2;
}
