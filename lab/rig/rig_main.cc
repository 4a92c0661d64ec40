// SPDX-License-Identifier: MIT
// The lab rig: runs inside the QEMU guest, drives the guest's serial ports
// and runs pinpeek against them, each case as a separate process, and
// reports in TAP (common/lab_report.h). The lab (host/lab.py) names the
// mode, one of Modes[] below; `rig --list-modes` prints their names, which a
// quick test compares with the lab's catalogue (host/guest_catalogue.py),
// and `rig --list-adapters` the adapter registry (chips/registry.h), which
// the host side reads instead of a list of its own.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "chips/registry.h"
#include "common/lab_report.h"
#include "common/rig_modes.h"

namespace {

struct Mode {
  const char* name;
  int (*run)();
};

const Mode Modes[] = {
    {"uart-test", UartTest}, {"uart-demo", UartDemo}, {"wine-test", WineTest},
    {"wine-demo", WineDemo}, {"usb-test", UsbTest}, {"usb-figures", UsbFigures},
    {"usb-demo", UsbDemo}, {"uart-contention", UartContention}, {"usb-faults", UsbFaults},
    {"usb-faults-soak", UsbFaultsSoak},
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
  // The two things the rig does outside the guest: they touch nothing.
  if (argc == 2 && std::strcmp(argv[1], "--list-modes") == 0) {
    for (const Mode& mode : Modes) std::printf("%s\n", mode.name);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--list-adapters") == 0) {
    for (const RegisteredAdapter& adapter : AdapterRegistry) std::printf("%s\n", AdapterLine(adapter).c_str());
    return 0;
  }
  if (!InsideTheLabGuest()) {
    std::printf("rig: runs only inside the lab's QEMU guest (no lab.mode= on the kernel command line)\n");
    return 2;
  }
  StartReport();
  if (argc == 2) {
    for (const Mode& mode : Modes) {
      if (std::strcmp(argv[1], mode.name) == 0) return mode.run();
    }
  }
  // A bail-out, so that the lab shows it as the reason the guest's run failed.
  std::string names;
  for (const Mode& mode : Modes) names += std::string(" ") + mode.name;
  BailOut("rig: unknown mode \"%s\"; the modes are:%s", argc > 1 ? argv[1] : "", names.c_str());
  return 2;
}
