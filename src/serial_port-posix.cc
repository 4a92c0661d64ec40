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

int OpenPosixDevice(const char* path) {
  // O_NONBLOCK: without it open() waits for carrier on a port with CLOCAL
  // off. O_NOCTTY: the port must not become our controlling terminal. No
  // O_CLOEXEC: the tool starts no program, and musl would pay a system call
  // for it.
  return open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
}

bool LockPosixPort(SerialPort* port) {
  const int fd = static_cast<int>(port->handle);
  // When the tool was started with a standard stream closed, open() hands
  // out that number, and the report line meant for standard output would go
  // to the port, which stays open to the process's end whenever it is not
  // closed before the write.
  if (fd <= STDERR_FILENO) {
    const int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    if (moved < 0) return false;
    // Not the port's last descriptor: the moved one holds it.
    (void)close(fd);
    port->handle = moved;
  }
  // Unshared, like Windows' share mode 0: fail when another program holds
  // the port's lock. The lock ends with our process, unlike TIOCEXCL.
  return flock(static_cast<int>(port->handle), LOCK_EX | LOCK_NB) == 0;
}

bool ReadModemStatus(const SerialPort& port, uint32_t* modem_status) {
  int lines = 0;
  if (ioctl(static_cast<int>(port.handle), TIOCMGET, &lines) != 0) return false;
  *modem_status = ModemStatusFromPosixLines(lines);
  return true;
}
