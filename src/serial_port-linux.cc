// SPDX-License-Identifier: MIT
// Linux serial layer: fixed device paths, an open that sets nothing itself,
// one TIOCMGET, and a close that skips the drain delay of some USB adapters.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "modem_status.h"
#include "port_names.h"
#include "serial_port.h"

static_assert(LinuxLineCts == TIOCM_CTS, "modem lines are Linux's");
static_assert(LinuxLineDsr == TIOCM_DSR, "modem lines are Linux's");
static_assert(LinuxLineRng == TIOCM_RNG, "modem lines are Linux's");
static_assert(LinuxLineCar == TIOCM_CAR, "modem lines are Linux's");

namespace {

// How long a PL2303 is given after the open before its lines are read. Its
// driver answers TIOCMGET from the last interrupt packet the adapter sent
// while the port was open, and nothing asks the chip at open, so a read at
// once can give the state from before the port was last closed.
constexpr long Pl2303SettleMilliseconds = 20;
static_assert(Pl2303SettleMilliseconds < 1000, "the wait is given in nanoseconds below a second");

// Interval of the timer that cuts the close's drain delay short.
constexpr long DrainInterruptMicroseconds = 2000;

// Keeps the port off descriptors 0-2: when the tool was started with a
// standard stream closed, open() hands out that number, and the report line
// meant for standard output would go to the port.
int MoveAboveStandardStreams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

// Whether the open port's driver is pl2303, from its sysfs driver link.
bool IsPl2303(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  char link[DriverLinkCapacity];
  FormatLinuxDriverLink(major(status.st_rdev), minor(status.st_rdev), link);
  char target[256];
  ssize_t length = readlink(link, target, sizeof target);
  if (length <= 0 || length == static_cast<ssize_t>(sizeof target)) return false;
  return LinksToLinuxDriver(target, static_cast<size_t>(length), "pl2303");
}

void IgnoreSignal(int) {}

// Closes the port now, when its output queue is empty. The last close of a
// port whose driver sets a drain delay (pl2303 and a few other USB adapters)
// sleeps 100 ms to 2 s even though the tool wrote nothing; the sleep is
// interruptible, so a timer's signal ends it, and close() still releases the
// descriptor and runs the driver's own close (the DTR drop with HUPCL). At
// the process's end no signal could end it. With bytes queued, or when the
// queue cannot be read, the port is left for the process's end as it is on
// other platforms, so no other writer's data is cut short. Nothing here
// changes the exit status or the output.
void CloseWithoutDrainDelay(int fd) {
  int queued = 0;
  if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued != 0) return;
  // No SA_RESTART: the signal must end the sleep, not restart it.
  struct sigaction action = {};
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGALRM, &action, nullptr) != 0) return;  // never arm a timer that would kill
  struct itimerval timer = {};
  timer.it_interval.tv_usec = DrainInterruptMicroseconds;
  timer.it_value.tv_usec = DrainInterruptMicroseconds;
  (void)setitimer(ITIMER_REAL, &timer, nullptr);
  (void)close(fd);
  const struct itimerval disarmed = {};
  (void)setitimer(ITIMER_REAL, &disarmed, nullptr);
}

}  // namespace

bool OpenSerialPort(const char* port_name, SerialHandle* port) {
  char path[DevicePathCapacity];
  LinuxDeviceKind kind = MapLinuxDevicePath(port_name, path);
  if (kind == NoLinuxDevice) return false;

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

  // Only a USB serial adapter can be a PL2303: no other port pays a call.
  if (kind == LinuxUsbSerial && IsPl2303(fd)) {
    const struct timespec settle = {0, Pl2303SettleMilliseconds * 1000L * 1000L};
    (void)nanosleep(&settle, nullptr);
  }

  *port = fd;
  return true;
}

bool ReadModemStatus(SerialHandle port, uint32_t* modem_status) {
  int fd = static_cast<int>(port);
  int lines = 0;
  bool read = ioctl(fd, TIOCMGET, &lines) == 0;
  // The one read is done, whatever its result: the port is not needed again.
  CloseWithoutDrainDelay(fd);
  if (!read) return false;
  *modem_status = ModemStatusFromLinuxLines(lines);
  return true;
}
