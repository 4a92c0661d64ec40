// SPDX-License-Identifier: MIT
// Linux serial layer: fixed device paths, the PL2303's wait after the open,
// and a close that skips the drain delay of some USB adapters. The open
// itself and the TIOCMGET are every POSIX layer's (serial_port-posix.cc).
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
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

// Interval of the timer that cuts the close's drain delay short.
constexpr long DrainInterruptMicroseconds = 2000;

// Whether the open port's driver is pl2303, from its sysfs driver link.
bool IsPl2303(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  char link[DriverLinkCapacity];
  FormatLinuxDriverLink(major(status.st_rdev), minor(status.st_rdev), link);
  char target[DriverTargetCapacity];
  return LinksToLinuxDriver(target, readlink(link, target, sizeof target), "pl2303");
}

// Set by the SIGALRM handler when another process's SIGALRM (a kill(), as
// `timeout -s ALRM` sends it) arrives while the close borrows the signal:
// it is raised again once the caller's action and mask are back.
volatile sig_atomic_t caller_alarm = 0;

void NoteAlarm(int, siginfo_t* info, void*) {
  // ITIMER_REAL's signals come from the kernel, and while the handler is
  // installed that timer is the close's own.
  if (info->si_code != SI_KERNEL) caller_alarm = 1;
}

long long MonotonicMicroseconds() {
  struct timespec now;
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

bool TimerArmed(const struct itimerval& timer) {
  return timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0;
}

// The caller's ITIMER_REAL `saved`, less the `elapsed` microseconds it was
// stopped for: a timer that ran out meanwhile gets the least value, so that
// it still fires, at once.
struct itimerval RemainingTimer(struct itimerval saved, long long elapsed) {
  long long left = saved.it_value.tv_sec * 1000000LL + saved.it_value.tv_usec - elapsed;
  if (left < 1) left = 1;
  saved.it_value.tv_sec = static_cast<time_t>(left / 1000000);
  saved.it_value.tv_usec = static_cast<suseconds_t>(left % 1000000);
  return saved;
}

// Closes the port now, when its output queue is empty. The last close of a
// port whose driver sets a drain delay (pl2303 and a few other USB adapters)
// sleeps 100 ms to 2 s even though the tool wrote nothing; the sleep is
// interruptible, so a timer's signal ends it, and close() still releases the
// descriptor and runs the driver's own close (the DTR drop with HUPCL). At
// the process's end no signal could end it. With bytes queued, or when the
// queue cannot be read, the port is left for the process's end as it is on
// other platforms, so no other writer's data is cut short.
//
// The SIGALRM action, the signal mask and ITIMER_REAL are the caller's
// (exec keeps an ignored SIGALRM, the mask and the timer), borrowed for the
// close and given back before anything is written: a caller's watchdog, a
// timer armed before exec or a `timeout -s ALRM`, must still end a run
// whose write blocks. Nothing here changes the exit status or the output.
bool CloseWithoutDrainDelay(int fd) {
  int queued = 0;
  if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued != 0) return false;

  // Blocked while the handler and the timer change hands, so that each
  // signal of the caller's is known for one.
  sigset_t alarm_only, caller_mask;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  if (sigprocmask(SIG_BLOCK, &alarm_only, &caller_mask) != 0) return false;
  // No SA_RESTART: the signal must end the sleep, not restart it.
  struct sigaction note = {};
  note.sa_sigaction = NoteAlarm;
  note.sa_flags = SA_SIGINFO;
  sigemptyset(&note.sa_mask);
  struct sigaction caller_action;
  if (sigaction(SIGALRM, &note, &caller_action) != 0) {  // never arm a timer that would kill
    (void)sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
    return false;
  }
  // The caller's timer is stopped first: whatever SIGALRM is pending then
  // is the caller's (sent before exec, or its timer's).
  const struct itimerval disarmed = {};
  struct itimerval caller_timer = {};
  (void)setitimer(ITIMER_REAL, &disarmed, &caller_timer);
  const long long stopped_at = TimerArmed(caller_timer) ? MonotonicMicroseconds() : 0;
  sigset_t pending;
  caller_alarm = sigpending(&pending) == 0 && sigismember(&pending, SIGALRM) == 1;

  struct itimerval timer = {};
  timer.it_interval.tv_usec = DrainInterruptMicroseconds;
  timer.it_value.tv_usec = DrainInterruptMicroseconds;
  (void)setitimer(ITIMER_REAL, &timer, nullptr);
  // A SIGALRM the caller blocked would stay pending and never end the
  // sleep: unblocked for the close only.
  (void)sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);

  (void)close(fd);

  // Given back before anything is written: the close's timer stops (a tick
  // it still sends arrives at this call's return), the caller's mask and
  // action come back, then the caller's timer with what was left of it,
  // and a signal of the caller's that the handler took is raised again:
  // pending where the caller blocks it, its action where it does not.
  (void)setitimer(ITIMER_REAL, &disarmed, nullptr);
  (void)sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
  (void)sigaction(SIGALRM, &caller_action, nullptr);
  if (TimerArmed(caller_timer)) {
    const struct itimerval remaining = RemainingTimer(caller_timer, MonotonicMicroseconds() - stopped_at);
    (void)setitimer(ITIMER_REAL, &remaining, nullptr);
  }
  if (caller_alarm != 0) (void)raise(SIGALRM);
  return true;
}

}  // namespace

bool OpenSerialPort(const char* port_name, SerialHandle* port) {
  char path[DevicePathCapacity];
  LinuxDeviceKind kind = MapLinuxDevicePath(port_name, path);
  if (kind == NoLinuxDevice) return false;

  int fd = OpenPosixPort(path);
  if (fd < 0) return false;

  // Only a USB serial adapter can be a PL2303: no other port pays a call.
  if (kind == LinuxUsbSerial && IsPl2303(fd)) {
    const struct timespec settle = {0, Pl2303SettleMilliseconds * 1000L * 1000L};
    (void)nanosleep(&settle, nullptr);
  }

  *port = fd;
  return true;
}

bool CloseSerialPort(SerialHandle port) {
  return CloseWithoutDrainDelay(static_cast<int>(port));
}
