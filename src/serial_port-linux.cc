// SPDX-License-Identifier: MIT
// Linux serial layer: fixed device paths, an open that sets nothing itself,
// one TIOCMGET.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "modem_status.h"
#include "port_names.h"
#include "serial_port.h"

static_assert(LinuxLineCts == TIOCM_CTS, "modem lines are Linux's");
static_assert(LinuxLineDsr == TIOCM_DSR, "modem lines are Linux's");
static_assert(LinuxLineRng == TIOCM_RNG, "modem lines are Linux's");
static_assert(LinuxLineCar == TIOCM_CAR, "modem lines are Linux's");

namespace {

// Keeps the port off descriptors 0-2: when the tool was started with a
// standard stream closed, open() hands out that number, and the report line
// meant for standard output would go to the port.
int MoveAboveStandardStreams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

}  // namespace

bool OpenSerialPort(const char* port_name, SerialHandle* port) {
  char path[DevicePathCapacity];
  if (!MapLinuxDevicePath(port_name, path)) return false;

  // O_NONBLOCK: without it open() waits for carrier on a port with CLOCAL
  // off. O_NOCTTY: the port must not become our controlling terminal. No
  // O_CLOEXEC: the tool starts no program, and musl would pay a system call
  // for it.
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  fd = MoveAboveStandardStreams(fd);
  if (fd < 0) return false;

  // Unshared, like Windows' share mode 0: fail when another program holds
  // the port's lock. The lock ends with our process, unlike TIOCEXCL.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;

  *port = fd;
  return true;
}

bool ReadModemStatus(SerialHandle port, uint32_t* modem_status) {
  int lines = 0;
  if (ioctl(static_cast<int>(port), TIOCMGET, &lines) != 0) return false;
  *modem_status = ModemStatusFromLinuxLines(lines);
  return true;
}
