// SPDX-License-Identifier: MIT
// Linux serial layer: the mapped device paths, the PL2303's wait after the
// open, and a close whose last step, on the USB adapters whose driver sleeps
// a drain delay, a helper process makes under its own timer. The open itself
// and the TIOCMGET are every POSIX layer's (serial_port-posix.cc).
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "driver_link-linux.h"
#include "process_status-linux.h"
#include "port_names-linux.h"
#include "serial_port-posix.h"
#include "serial_port.h"

namespace {

// This layer's close plans (SerialPort::close_plan), chosen at the open.
enum LinuxClosePlan : uint32_t {
  CloseDirectly = 0,  // no drain delay (the 8250, cdc-acm, a pty): closed at once, no helper
  CloseByHelper,      // its driver sleeps a drain delay at the last close: a helper's close
};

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

// The helper's SIGALRM handler: the signal's arrival alone ends the sleep.
void EndDrainSleep(int) {}

// Closes the descriptors from `first` (at least 3) to `last`; false where
// that cannot be done at once (close_range(2) came with Linux 5.9).
bool CloseAboveStandardStreams(unsigned first, unsigned last) {
  if (first <= STDERR_FILENO) first = STDERR_FILENO + 1;
  return first > last || syscall(SYS_close_range, first, last, 0U) == 0;
}

// Closes, one at a time, each descriptor that /proc/self/fd lists but
// `kept` and `also_kept`: the way before close_range. The listing goes by
// number, so a close during it skips nothing.
void CloseListedDescriptors(unsigned kept, unsigned also_kept) {
  const int listing = open("/proc/self/fd", O_RDONLY | O_DIRECTORY);
  if (listing < 0) return;
  // getdents64's records: inode (8 bytes), offset (8), the record's
  // length (2), type (1), then the name, NUL-terminated.
  constexpr size_t RecordLengthAt = 16;
  constexpr size_t NameAt = 19;
  alignas(8) char records[1024];
  long got = 0;
  while ((got = syscall(SYS_getdents64, listing, records, sizeof records)) > 0) {
    unsigned short record_length = 0;
    for (long at = 0; at < got; at += record_length) {
      memcpy(&record_length, records + at + RecordLengthAt, sizeof record_length);
      const char* name = records + at + NameAt;
      unsigned number = 0;
      bool digits = *name != '\0';  // not "." or ".."
      for (; digits && *name != '\0'; ++name) {
        digits = *name >= '0' && *name <= '9';
        number = number * 10 + static_cast<unsigned>(*name - '0');
      }
      if (digits && number != static_cast<unsigned>(listing) && number != kept && number != also_kept) {
        (void)close(static_cast<int>(number));
      }
    }
  }
  (void)close(listing);
}

// Closes every descriptor of this process but `kept` and `also_kept`: the
// standard streams and whatever else the caller handed over.
void CloseAllBut(unsigned kept, unsigned also_kept) {
  for (unsigned standard = 0; standard <= STDERR_FILENO; ++standard) {
    if (standard != kept && standard != also_kept) (void)close(static_cast<int>(standard));
  }
  const unsigned low = kept < also_kept ? kept : also_kept;
  const unsigned high = kept < also_kept ? also_kept : kept;
  if (CloseAboveStandardStreams(high + 1, ~0U) && CloseAboveStandardStreams(low + 1, high - 1) &&
      (low == 0 || CloseAboveStandardStreams(0, low - 1))) {
    return;
  }
  CloseListedDescriptors(kept, also_kept);
}

// The helper process's part, on its own copy of the descriptor. It first
// gives up everything else it inherited (where close_range is missing, as
// /proc/self/fd lists it: the helper runs only where /proc is), so that a
// reader of the caller's output, or of any pipe the caller handed over, sees
// its end when the tool's process ends, whatever the helper is still doing.
// It then waits until the tool's process has dropped its own descriptor (EOF
// on `release`), so that this close is the last, and closes under a short
// interval timer. The drain delay's sleep is interruptible: a tick ends it,
// and close() still releases the descriptor and runs the driver's own close
// (the DTR drop with HUPCL). The handler, the unblocked SIGALRM and the
// timer are this process's own: it started with nothing pending and no
// timer, and exits.
[[noreturn]] void CloseAsHelper(int fd, const int (&release)[2]) {
  // Its copy of the pipe's write end by name, first: whatever the rest
  // costs, the read below ends when the tool's process drops its own.
  (void)close(release[1]);
  CloseAllBut(static_cast<unsigned>(fd), static_cast<unsigned>(release[0]));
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

// Whether this process may fork a helper: not where a seccomp filter is in
// force, since a filter may answer fork by killing the process or by
// SIGSYS (systemd's SystemCallFilter= without SystemCallErrorNumber=), and
// the run would end with no status of its own. Where the field cannot be
// read whole (no /proc, a failed read), that is not known either.
bool MayForkHelper() {
  const int status = open("/proc/self/status", O_RDONLY);
  if (status < 0) return false;
  // In pieces: a caller in many groups makes the text longer than a page.
  char piece[ProcessStatusPieceCapacity];
  SeccompScan scan = {};
  ssize_t got = 0;
  bool field_read = false;
  while (!field_read && (got = read(status, piece, sizeof piece)) > 0) {
    field_read = ScanProcessStatus(&scan, piece, static_cast<size_t>(got));
  }
  (void)close(status);
  return got >= 0 && ScanShowsNoSeccomp(scan);
}

// The last close of a port whose driver sets a drain delay, made by a
// helper process, so that the tool's own process changes no signal action,
// mask or timer: they are the caller's (exec keeps an ignored signal, the
// mask, pending signals and ITIMER_REAL), and a caller's watchdog must
// find them as it left them. The tool's process closes its descriptor
// first (not the last reference: no drain delay), then lets the helper go,
// and waits for it, so that the port is released before anything is
// written. Returns whether it did: a sandbox that may stop the fork, or a
// failed pipe or fork, leaves the port to the caller.
bool CloseThroughHelper(int fd) {
  if (!MayForkHelper()) return false;
  int release[2];
  // No O_CLOEXEC: the tool starts no program.
  if (pipe(release) != 0) return false;
  const pid_t helper = fork();
  if (helper < 0) {
    (void)close(release[0]);
    (void)close(release[1]);
    return false;
  }
  if (helper == 0) CloseAsHelper(fd, release);
  (void)close(release[0]);
  (void)close(fd);
  (void)close(release[1]);
  // This process installs no handler, so no signal interrupts the wait: a
  // caller's signal ends the process, or stays pending or ignored. Where
  // the caller ignores SIGCHLD, the helper is reaped by the kernel, and the
  // wait ends with ECHILD once it has exited. Where the caller blocks
  // SIGCHLD, the helper's exit leaves one pending here: this process's own.
  (void)waitpid(helper, nullptr, 0);
  return true;
}

}  // namespace

bool OpenSerialPort(const char* port_name, SerialPort* port) {
  char path[DevicePathCapacity];
  LinuxDeviceKind kind = MapLinuxDevicePath(port_name, path);
  if (kind == NoLinuxDevice) return false;

  const int fd = OpenPosixDevice(path);
  if (fd < 0) return false;
  *port = SerialPort{fd, CloseDirectly};

  // Only a USB serial adapter can be a PL2303 or set a drain delay: no
  // other port pays a call. A /dev/pinpeek link may reach one, and fstat
  // sees the device it reaches. Learnt before the lock, so that a port
  // whose lock fails closes as on every other path.
  bool pl2303 = false;
  if (kind == LinuxUsbSerial || kind == LinuxPinpeekLink) {
    char target[DriverTargetCapacity];
    const ssize_t link = ReadDriverLink(fd, target);
    if (LinksToDrainDelayDriver(target, link)) port->close_plan = CloseByHelper;
    pl2303 = LinksToLinuxDriver(target, link, "pl2303");
  }
  if (!LockPosixPort(port)) {
    CloseSerialPort(*port);
    return false;
  }
  if (pl2303) {
    const struct timespec settle = {0, Pl2303SettleMilliseconds * 1000L * 1000L};
    (void)nanosleep(&settle, nullptr);
  }
  return true;
}

void CloseSerialPort(const SerialPort& port) {
  // With bytes queued (another writer's), or a queue that cannot be read,
  // the port is left to the process's end, as on other platforms: the
  // helper's timer would cut that data short, and any other last close
  // would wait for it to drain before the line is written. So is a
  // drain-delay port that gets no helper: slow, but the run keeps its
  // status.
  const int fd = static_cast<int>(port.handle);
  int queued = 0;
  if (ioctl(fd, TIOCOUTQ, &queued) == 0 && queued == 0) {
    if (port.close_plan == CloseDirectly) {
      (void)close(fd);
      return;
    }
    if (CloseThroughHelper(fd)) return;
  }
  // Never left on a standard stream's descriptor (its move off there
  // failed): the line would go out on the port. Closed now, whatever the
  // close costs.
  if (fd <= STDERR_FILENO) (void)close(fd);
}
