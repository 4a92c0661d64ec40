// SPDX-License-Identifier: MIT
// The part of a serial layer that every POSIX system shares: the open's
// flags, the port kept off descriptors 0-2, the flock lock, and one
// TIOCMGET for the modem lines, whose bits Linux and the BSDs define alike.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "modem_status.h"
#include "serial_port-posix.h"
#include "serial_port.h"

static_assert(PosixLineCts == TIOCM_CTS, "modem lines are the system's");
static_assert(PosixLineDsr == TIOCM_DSR, "modem lines are the system's");
static_assert(PosixLineRng == TIOCM_RNG, "modem lines are the system's");
static_assert(PosixLineCar == TIOCM_CAR, "modem lines are the system's");

namespace {

// Keeps the port off descriptors 0-2: when the tool was started with a
// standard stream closed, open() hands out that number, and the report line
// meant for standard output would go to the port, which stays open to the
// process's end whenever it is not closed before the write.
int MoveAboveStandardStreams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

}  // namespace

int OpenPosixPort(const char* path) {
  // O_NONBLOCK: without it open() waits for carrier on a port with CLOCAL
  // off. O_NOCTTY: the port must not become our controlling terminal. No
  // O_CLOEXEC: the tool starts no program, and musl would pay a system call
  // for it.
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  fd = MoveAboveStandardStreams(fd);
  if (fd < 0) return -1;

  // Unshared, like Windows' share mode 0: fail when another program holds
  // the port's lock. The lock ends with our process, unlike TIOCEXCL.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return -1;
  return fd;
}

bool ReadModemStatus(SerialHandle port, uint32_t* modem_status) {
  int lines = 0;
  if (ioctl(static_cast<int>(port), TIOCMGET, &lines) != 0) return false;
  *modem_status = ModemStatusFromPosixLines(lines);
  return true;
}
