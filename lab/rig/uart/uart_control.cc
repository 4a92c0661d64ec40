// SPDX-License-Identifier: MIT
// The guest UART in loopback: its settings and its modem lines, set and read
// by the rig.
#include "uart/uart_control.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/lab_report.h"

// Sets and reads a UART through termios and the modem-control ioctls, on a descriptor the caller
// holds. The state lives in the kernel's terminal, not here, so it is shared with every other
// opener of the port. Both open functions reset the port before they flush it, and open it
// non-blocking so as not to wait for carrier.
int OpenLoopbackPort() {
  int port = open(LoopbackPortPath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port < 0) Fail("open /dev/ttyS1");
  ResetPort(port);
  tcflush(port, TCIOFLUSH);
  return port;
}

int OpenLoopbackPortAsControllingTerminal() {
  // TIOCSCTTY needs a session leader that has no other controlling terminal, and the new session
  // provides that.
  if (setsid() < 0) Fail("setsid");
  int port = open(LoopbackPortPath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (port < 0) Fail("open /dev/ttyS1");
  if (ioctl(port, TIOCSCTTY, 0) != 0) Fail("TIOCSCTTY");
  ResetPort(port);
  tcflush(port, TCIOFLUSH);
  // The guest's own device node; Wine may run as the prefix's owner.
  if (chmod(LoopbackPortPath, 0666) != 0) Fail("chmod /dev/ttyS1");
  return port;
}

void SetRawAtSpeedZero(int port) {
  termios settings;
  if (tcgetattr(port, &settings) != 0) Fail("tcgetattr");
  cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  // Input speed first: glibc's cfsetispeed may write c_cflag too, and would then replace the B0
  // set below.
  cfsetispeed(&settings, B9600);
  cfsetospeed(&settings, B0);
  if (tcsetattr(port, TCSANOW, &settings) != 0) Fail("tcsetattr");
}

void ResetPort(int port) {
  SetRawAtSpeedZero(port);
  int loop = ModemLoop;
  if (ioctl(port, TIOCMBIS, &loop) != 0) Fail("TIOCMBIS loop");
  int outputs = TIOCM_RTS | TIOCM_DTR | ModemOut1 | ModemOut2;
  // TIOCMBIC clears only the bits it is given, so the loopback bit set above stays on.
  if (ioctl(port, TIOCMBIC, &outputs) != 0) Fail("TIOCMBIC");
}

void RaiseLines(int port, int lines) {
  if (lines != 0 && ioctl(port, TIOCMBIS, &lines) != 0) Fail("TIOCMBIS");
}

void DropLines(int port, int lines) {
  if (lines != 0 && ioctl(port, TIOCMBIC, &lines) != 0) Fail("TIOCMBIC");
}

void SetLocalMode(int port, bool local) {
  termios settings;
  if (tcgetattr(port, &settings) != 0) Fail("tcgetattr");
  if (local) {
    settings.c_cflag |= CLOCAL;
  } else {
    settings.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
  }
  if (tcsetattr(port, TCSANOW, &settings) != 0) Fail("tcsetattr");
}

// Returns outputs as well as inputs: RunUartCase masks the inputs for its setup check, but
// compares the whole value around a run.
int ModemLines(int port) {
  int lines = 0;
  if (ioctl(port, TIOCMGET, &lines) != 0) Fail("TIOCMGET");
  return lines;
}

bool SameSettings(const termios& a, const termios& b) {
  // Compared field by field, so padding in the structure cannot count as a difference.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}
