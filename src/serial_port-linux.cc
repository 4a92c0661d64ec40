// SPDX-License-Identifier: MIT
// Linux serial layer: fixed device paths, the PL2303's wait after the open,
// and a close whose last step, on the USB adapters whose driver sleeps a
// drain delay, a helper process makes under its own timer. The open itself
// and the TIOCMGET are every POSIX layer's (serial_port-posix.cc).
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "linux_driver_link.h"
#include "port_names.h"
#include "serial_port-posix.h"
#include "serial_port.h"

namespace {

// How long a PL2303 is given after the open before its lines are read. Its
// driver answers TIOCMGET from the last interrupt packet the adapter sent
// while the port was open, and nothing asks the chip at open, so a read at
// once can give the state from before the port was last closed.
constexpr long Pl2303SettleMilliseconds = 20;
static_assert(Pl2303SettleMilliseconds < 1000, "the wait is given in nanoseconds below a second");

// Interval of the helper's timer that cuts the drain delay short: a tick
// that comes before the close sleeps is lost, the next one ends the sleep.
constexpr long DrainInterruptMicroseconds = 2000;

// Reads the open port's sysfs driver link into `target`: readlink's result,
// as LinksToLinuxDriver takes it (-1 where the port has no such link).
ssize_t ReadDriverLink(int fd, char (&target)[DriverTargetCapacity]) {
  struct stat status;
  if (fstat(fd, &status) != 0) return -1;
  char link[DriverLinkCapacity];
  FormatLinuxDriverLink(major(status.st_rdev), minor(status.st_rdev), link);
  return readlink(link, target, sizeof target);
}

// What the open learnt of its port's driver from the link, for the close:
// the descriptor, and whether the driver sleeps a drain delay at the last
// close. A descriptor the layer did not open (the lab rig's own ports) has
// its link read at the close instead.
int opened_port = -1;
bool opened_port_drains = false;

bool DriverSetsDrainDelay(int fd) {
  if (fd == opened_port) return opened_port_drains;
  char target[DriverTargetCapacity];
  return LinksToDrainDelayDriver(target, ReadDriverLink(fd, target));
}

// The helper's SIGALRM handler: the signal's arrival alone ends the sleep.
void EndDrainSleep(int) {}

// The helper process's part, on its own copy of the descriptor: it waits
// until the tool's process has dropped its own (EOF on `release`), so that
// this close is the last, then closes under a short interval timer. The
// drain delay's sleep is interruptible: a tick ends it, and close() still
// releases the descriptor and runs the driver's own close (the DTR drop
// with HUPCL). The handler, the unblocked SIGALRM and the timer are this
// process's own: it started with nothing pending and no timer, and exits.
[[noreturn]] void CloseAsHelper(int fd, const int (&release)[2]) {
  (void)close(release[1]);
  char nothing;
  (void)read(release[0], &nothing, 1);
  // No SA_RESTART: the signal must end the sleep, not restart it.
  struct sigaction tick = {};
  tick.sa_handler = EndDrainSleep;
  (void)sigaction(SIGALRM, &tick, nullptr);
  // Exec and fork hand the caller's mask on: a blocked SIGALRM would stay
  // pending and never end the sleep.
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  (void)sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
  struct itimerval timer = {};
  timer.it_interval.tv_usec = DrainInterruptMicroseconds;
  timer.it_value.tv_usec = DrainInterruptMicroseconds;
  (void)setitimer(ITIMER_REAL, &timer, nullptr);
  (void)close(fd);
  _exit(0);
}

// The last close of a port whose driver sets a drain delay, made by a
// helper process, so that the tool's own process changes no signal action,
// mask or timer: they are the caller's (exec keeps an ignored signal, the
// mask, pending signals and ITIMER_REAL), and a caller's watchdog must
// find them as it left them. The tool's process closes its descriptor
// first (not the last reference: no drain delay), then lets the helper go,
// and waits for it, so that the port is released before anything is
// written. A failed pipe or fork leaves the port to the process's end:
// slow, but correct.
bool CloseThroughHelper(int fd) {
  int release[2];
  // No O_CLOEXEC: the tool starts no program, nor does the lab's rig
  // between here and the closes below.
  if (pipe(release) != 0) return false;
  const pid_t helper = fork();
  if (helper < 0) return false;
  if (helper == 0) CloseAsHelper(fd, release);
  (void)close(release[0]);
  (void)close(fd);
  (void)close(release[1]);
  // This process installs no handler, so no signal interrupts the wait: a
  // caller's signal ends the process, or stays pending or ignored. Where
  // the caller ignores SIGCHLD, the helper is reaped by the kernel, and the
  // wait ends with ECHILD once it has exited.
  (void)waitpid(helper, nullptr, 0);
  return true;
}

}  // namespace

bool OpenSerialPort(const char* port_name, SerialHandle* port) {
  char path[DevicePathCapacity];
  LinuxDeviceKind kind = MapLinuxDevicePath(port_name, path);
  if (kind == NoLinuxDevice) return false;

  int fd = OpenPosixPort(path);
  if (fd < 0) return false;

  // Only a USB serial adapter can be a PL2303 or set a drain delay: no
  // other port pays a call.
  bool drains = false;
  if (kind == LinuxUsbSerial) {
    char target[DriverTargetCapacity];
    const ssize_t link = ReadDriverLink(fd, target);
    drains = LinksToDrainDelayDriver(target, link);
    if (LinksToLinuxDriver(target, link, "pl2303")) {
      const struct timespec settle = {0, Pl2303SettleMilliseconds * 1000L * 1000L};
      (void)nanosleep(&settle, nullptr);
    }
  }
  opened_port = fd;
  opened_port_drains = drains;
  *port = fd;
  return true;
}

bool CloseSerialPort(SerialHandle port) {
  // With bytes queued (another writer's), or a queue that cannot be read,
  // the port is left to the process's end, as on other platforms: the
  // helper's timer would cut that data short, and any other last close
  // would wait for it to drain before the line is written.
  const int fd = static_cast<int>(port);
  int queued = 0;
  if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued != 0) return false;
  if (DriverSetsDrainDelay(fd)) return CloseThroughHelper(fd);
  // No drain delay (the 8250, cdc-acm, a pty): closed at once, no helper.
  (void)close(fd);
  return true;
}
