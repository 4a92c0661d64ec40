// SPDX-License-Identifier: MIT
// The lab rig: runs inside the QEMU guest, drives the modem lines of the
// guest's second UART (ttyS1, COM2) through the 8250 driver's loopback mode
// and runs pinpeek against it, each case as a separate process.
//
//   rig test        run the cases; one "LAB ..." line each on standard output
//   rig demo        raise and drop RTS a few times while pinpeek reports CTS
//   rig wine        run the cases of pinpeek.exe under Wine
//   rig wine-demo   the demo, with pinpeek.exe under Wine
//   rig usb         run the cases on USB adapters: ftdi_sio and cdc_acm
//   rig usb-demo    the demo, on an FTDI adapter
//
// In loopback the UART ties its outputs to its inputs: RTS drives CTS, DTR
// drives DSR, OUT1 drives RI, OUT2 drives CD, and every byte sent comes back.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "usb_gadget.h"

namespace {

// Modem-control bits glibc does not name.
constexpr int ModemOut1 = 0x2000;
constexpr int ModemOut2 = 0x4000;
constexpr int ModemLoop = 0x8000;

const char PortPath[] = "/dev/ttyS1";  // the guest's second UART, never the host's
const char PinpeekPath[] = "/bin/pinpeek";
constexpr int RunTimeoutMs = 10000;

struct Run {
  int status = -1;  // exit status, or -1 when killed
  bool timed_out = false;
  std::string output;
  std::string errors;
};

void Fail(const char* what) {
  std::printf("LAB ERROR %s: %s\n", what, std::strerror(errno));
  std::fflush(stdout);
  _exit(2);
}

long NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// How a case starts the program under test: the native pinpeek, or
// pinpeek.exe under Wine inside the host's root file system.
struct Launcher {
  std::vector<std::string> command;  // program and the arguments before the case's own
  std::vector<std::string> environment;  // empty: the rig's own
  bool drop_privileges = false;      // run as `uid`/`gid`, without CAP_SYS_ADMIN
  uid_t uid = 0;
  gid_t gid = 0;
  int timeout_ms = 10000;
};

Launcher native = {{PinpeekPath}, {}, false, 0, 0, 10000};
const Launcher* launcher = &native;

void ReadAvailable(int fd, std::string* sink, bool* open) {
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      sink->append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) *open = false;
    return;
  }
}

// Starts the program under test with `arguments`, collects both output
// streams and waits for it, killing it when it takes longer than the
// launcher allows. It ends with the child's exit, not with the end of its
// output: a daemon the child leaves behind (Wine's server) may hold the
// pipes open for good.
Run RunPinpeek(const std::vector<std::string>& arguments) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) Fail("pipe");
  pid_t child = fork();
  if (child < 0) Fail("fork");
  if (child == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    std::vector<char*> argv;
    for (const std::string& word : launcher->command) argv.push_back(const_cast<char*>(word.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : launcher->environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    // Only the standard streams go to the program; the rig's port stays here.
    for (int fd = 3; fd < 64; ++fd) close(fd);
    // Out of the rig's session: the port is the rig's controlling terminal.
    setsid();
    if (launcher->drop_privileges) {
      // Without CAP_SYS_ADMIN, as a Windows program is without it: the
      // kernel lets that capability past TIOCEXCL.
      if (prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0) _exit(126);
      if (setgroups(0, nullptr) != 0 || setgid(launcher->gid) != 0 || setuid(launcher->uid) != 0) _exit(126);
    }
    if (launcher->environment.empty()) {
      execv(argv[0], argv.data());
    } else {
      execve(argv[0], argv.data(), envp.data());
    }
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  Run run;
  bool out_open = true, err_open = true;
  long deadline = NowMs() + launcher->timeout_ms;
  int wait_status = 0;
  for (;;) {
    pollfd streams[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    poll(streams, 2, 20);
    if (out_open) ReadAvailable(out_pipe[0], &run.output, &out_open);
    if (err_open) ReadAvailable(err_pipe[0], &run.errors, &err_open);
    pid_t done = waitpid(child, &wait_status, WNOHANG);
    if (done == child) break;
    if (NowMs() > deadline) {
      run.timed_out = true;
      kill(child, SIGKILL);
      waitpid(child, &wait_status, 0);
      break;
    }
  }
  // What the child wrote before it ended is in the pipes now.
  if (out_open) ReadAvailable(out_pipe[0], &run.output, &out_open);
  if (err_open) ReadAvailable(err_pipe[0], &run.errors, &err_open);
  close(out_pipe[0]);
  close(err_pipe[0]);
  if (!run.timed_out && WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  return run;
}

// Raw, CLOCAL, output speed 0: no open of the port then raises DTR and RTS.
void SetRawAtSpeedZero(int port) {
  termios settings;
  if (tcgetattr(port, &settings) != 0) Fail("tcgetattr");
  cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&settings, B9600);
  cfsetospeed(&settings, B0);
  if (tcsetattr(port, TCSANOW, &settings) != 0) Fail("tcsetattr");
}

// Puts the port in a known state: raw at speed 0, loopback on, every output
// line low.
void ResetPort(int port) {
  SetRawAtSpeedZero(port);
  int loop = ModemLoop;
  if (ioctl(port, TIOCMBIS, &loop) != 0) Fail("TIOCMBIS loop");
  int outputs = TIOCM_RTS | TIOCM_DTR | ModemOut1 | ModemOut2;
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

int ModemLines(int port) {
  int lines = 0;
  if (ioctl(port, TIOCMGET, &lines) != 0) Fail("TIOCMGET");
  return lines;
}

std::string Printable(const std::string& bytes) {
  std::string shown;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      shown += escape;
    }
  }
  return shown;
}

std::string OpenFailedLine(const char* port_name) {
  return std::string("Kann Comport ") + port_name + " nicht \xF6" "ffnen\r\n";
}

std::string StatusReadFailedLine() { return "Fehler beim Modemstatus\r\n"; }

std::string ReportLine(const char* port_name, int state) {
  return std::string("CTS auf ") + port_name + " =" + static_cast<char>('0' + state) + "\r\n";
}

// What the rig holds on the port while a case runs.
constexpr int HoldNone = 0;
constexpr int HoldFlock = 1;      // flock(LOCK_EX), as another pinpeek would
constexpr int HoldExclusive = 2;  // TIOCEXCL, as a terminal program may

struct Case {
  const char* name;
  int raise;                  // output lines to raise (RTS, DTR, OUT1, OUT2)
  int expect_inputs;          // input lines the rig must see before the run
  bool clocal;                // CLOCAL during the run
  int hold;                   // what the rig holds on the port during the run
  std::vector<std::string> arguments;
  int expected_status;
  std::string expected_output;
};

int passed = 0;
int failed = 0;

void Report(const char* name, const std::string& problem, long elapsed_ms = -1) {
  if (problem.empty()) {
    ++passed;
    if (elapsed_ms >= 0) {
      std::printf("LAB PASS %s (%ld ms)\n", name, elapsed_ms);
    } else {
      std::printf("LAB PASS %s\n", name);
    }
  } else {
    ++failed;
    std::printf("LAB FAIL %s: %s\n", name, problem.c_str());
  }
  std::fflush(stdout);
}

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// What is wrong with a run's ending, its output or its standard error; ""
// when nothing is.
std::string RunProblem(const Run& run, int expected_status, const std::string& expected_output) {
  char text[160];
  if (run.timed_out) {
    std::snprintf(text, sizeof text, "did not end within %d s", launcher->timeout_ms / 1000);
    return text;
  }
  if (run.status != expected_status) {
    std::snprintf(text, sizeof text, "exit status %d, expected %d", run.status, expected_status);
    return text;
  }
  if (run.output != expected_output) {
    return "output \"" + Printable(run.output) + "\", expected \"" + Printable(expected_output) + "\"";
  }
  if (!run.errors.empty()) return "standard error \"" + Printable(run.errors) + "\"";
  return "";
}

void RunCase(int port, const Case& c) {
  ResetPort(port);
  RaiseLines(port, c.raise);
  SetLocalMode(port, c.clocal);
  int inputs = ModemLines(port) & (TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR);
  if (inputs != c.expect_inputs) {
    char problem[96];
    std::snprintf(problem, sizeof problem, "rig set inputs 0x%X, expected 0x%X", inputs, c.expect_inputs);
    Report(c.name, problem);
    return;
  }
  if (c.hold == HoldFlock && flock(port, LOCK_EX | LOCK_NB) != 0) Fail("flock");
  if (c.hold == HoldExclusive && ioctl(port, TIOCEXCL) != 0) Fail("TIOCEXCL");
  termios before;
  tcgetattr(port, &before);
  int lines_before = ModemLines(port);

  long started = NowMs();
  Run run = RunPinpeek(c.arguments);
  long elapsed = NowMs() - started;

  if (c.hold == HoldFlock) flock(port, LOCK_UN);
  if (c.hold == HoldExclusive && ioctl(port, TIOCNXCL) != 0) Fail("TIOCNXCL");
  termios after;
  tcgetattr(port, &after);
  int lines_after = ModemLines(port);

  // The run's own ending first; then what it may have done to the port.
  std::string problem = RunProblem(run, c.expected_status, c.expected_output);
  char text[160];
  if (problem.empty() && !SameSettings(before, after)) problem = "port settings changed";
  if (problem.empty() && lines_before != lines_after) {
    std::snprintf(text, sizeof text, "modem lines 0x%X became 0x%X", lines_before, lines_after);
    problem = text;
  }
  Report(c.name, problem, elapsed);
}

int OpenPort() {
  int port = open(PortPath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port < 0) Fail("open /dev/ttyS1");
  ResetPort(port);
  tcflush(port, TCIOFLUSH);
  return port;
}

int Finish(int port);

int Test() {
  int port = OpenPort();
  const int cts = TIOCM_CTS, dsr = TIOCM_DSR, ri = TIOCM_RNG, cd = TIOCM_CAR;
  const int others_out = TIOCM_DTR | ModemOut1 | ModemOut2;
  const std::string clear = ReportLine("COM2:", 0), asserted = ReportLine("COM2:", 1);
  const std::vector<Case> cases = {
      {"cts_clear", 0, 0, true, HoldNone, {"2"}, 0, clear},
      {"cts_asserted", TIOCM_RTS, cts, true, HoldNone, {"2"}, 1, asserted},
      {"quiet_before_port_clear", 0, 0, true, HoldNone, {"/n", "2"}, 0, ""},
      {"quiet_after_port_clear", 0, 0, true, HoldNone, {"2", "-n"}, 0, ""},
      {"quiet_before_port_asserted", TIOCM_RTS, cts, true, HoldNone, {"-N", "2"}, 1, ""},
      {"quiet_after_port_asserted", TIOCM_RTS, cts, true, HoldNone, {"2", "/N"}, 1, ""},
      {"dsr_ri_cd_without_cts", others_out, dsr | ri | cd, true, HoldNone, {"2"}, 0, clear},
      {"all_inputs_asserted", others_out | TIOCM_RTS, cts | dsr | ri | cd, true, HoldNone, {"2"}, 1, asserted},
      {"no_clocal_no_carrier_clear", 0, 0, false, HoldNone, {"2"}, 0, clear},
      {"no_clocal_no_carrier_asserted", TIOCM_RTS, cts, false, HoldNone, {"2"}, 1, asserted},
      {"locked_by_another_program", TIOCM_RTS, cts, true, HoldFlock, {"2"}, 255, OpenFailedLine("COM2:")},
      {"locked_quiet", TIOCM_RTS, cts, true, HoldFlock, {"2", "/n"}, 255, OpenFailedLine("COM2:")},
      {"no_such_usb_adapter", 0, 0, true, HoldNone, {"100"}, 255, OpenFailedLine("COM100:")},
      {"no_such_acm_device", 0, 0, true, HoldNone, {"200", "/n"}, 255, OpenFailedLine("COM200:")},
      // COM1 is ttyS0: on x86 the console UART, on ARM the first PCI
      // 16550. QEMU reports CTS asserted on a UART whose back end has no
      // modem lines.
      {"default_port_is_com1", 0, 0, true, HoldNone, {}, 1, ReportLine("COM1:", 1)},
  };
  // An ARM guest's console is a PL011 (ttyAMA0, COM300). QEMU's PL011
  // models no modem inputs, so its CTS reads clear.
  std::vector<Case> board_uarts;
  struct stat pl011;
  if (stat("/dev/ttyAMA0", &pl011) == 0) {
    board_uarts.push_back({"pl011_console_is_com300", 0, 0, true, HoldNone, {"300"}, 0, ReportLine("COM300:", 0)});
  }
  std::printf("LAB CASES %zu\n", cases.size() + board_uarts.size() + 1);
  std::fflush(stdout);
  for (const Case& c : cases) RunCase(port, c);
  for (const Case& c : board_uarts) RunCase(port, c);
  return Finish(port);
}

// The last case of every mode, and the result line.
int Finish(int port) {
  // Loopback returns every byte sent: anything waiting now came from a run.
  char stray[256];
  ssize_t got = read(port, stray, sizeof stray);
  if (got > 0) {
    Report("port_received_no_bytes", "the port sent \"" + Printable(std::string(stray, static_cast<size_t>(got))) + "\"");
  } else if (got < 0 && errno != EAGAIN) {
    Report("port_received_no_bytes", std::string("read: ") + std::strerror(errno));
  } else {
    Report("port_received_no_bytes", "");
  }
  std::printf("LAB RESULT %d passed, %d failed\n", passed, failed);
  std::fflush(stdout);
  return failed == 0 ? 0 : 1;
}

// The one line of a file that the lab put beside the rig.
std::string ReadLabFile(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail(path);
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  close(fd);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// pinpeek.exe under Wine, inside the host's root file system (read-only,
// with a tmpfs on top), as the owner of the Wine prefix that the lab made on
// the host: COM2 and COM12 both map to ttyS1, COM9 to nothing.
Launcher WineLauncher() {
  const std::string prefix = ReadLabFile("/lab/wineprefix");
  unsigned uid = 0, gid = 0;
  if (std::sscanf(ReadLabFile("/lab/wineuser").c_str(), "%u %u", &uid, &gid) != 2) Fail("/lab/wineuser");
  Launcher wine;
  wine.command = {"/usr/bin/wine", "/lab/pinpeek.exe"};
  wine.environment = {"WINEPREFIX=" + prefix, "WINEARCH=win32", "WINEDEBUG=-all",
                      "WINEDLLOVERRIDES=mscoree,mshtml=", "DISPLAY=", "HOME=/tmp",
                      "PATH=/usr/bin:/bin"};
  wine.drop_privileges = true;
  wine.uid = uid;
  wine.gid = gid;
  wine.timeout_ms = 30000;
  return wine;
}

// The port as the rig's own controlling terminal: Wine's server would
// otherwise take it on its first open, and the kernel would hang it up when
// the server exits.
int OpenPortAsControllingTerminal() {
  if (setsid() < 0) Fail("setsid");
  int port = open(PortPath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (port < 0) Fail("open /dev/ttyS1");
  if (ioctl(port, TIOCSCTTY, 0) != 0) Fail("TIOCSCTTY");
  ResetPort(port);
  tcflush(port, TCIOFLUSH);
  // The guest's own device node; Wine may run as the prefix's owner.
  if (chmod(PortPath, 0666) != 0) Fail("chmod /dev/ttyS1");
  return port;
}

// Starts one Wine server for the whole boot (every later run then takes a
// second, not ten) and makes the first run, which starts Wine's services.
void StartWine(Launcher* wine) {
  Launcher server = *wine;
  server.command = {"/usr/bin/wineserver", "-p"};
  launcher = &server;
  Run started = RunPinpeek({});
  if (started.status != 0) {
    std::printf("LAB ERROR wineserver -p ended with %d: %s\n", started.status, Printable(started.errors).c_str());
    std::fflush(stdout);
    _exit(2);
  }
  launcher = wine;
  int timeout_ms = wine->timeout_ms;
  wine->timeout_ms = 120000;
  long warm_start = NowMs();
  Run warm = RunPinpeek({"9", "/n"});
  std::printf("LAB NOTE first wine run: status %d in %ld ms\n", warm.status, NowMs() - warm_start);
  std::fflush(stdout);
  wine->timeout_ms = timeout_ms;
}

// The COM links Wine keeps in the prefix, after its start in the guest.
std::string ComLinks(const std::string& prefix) {
  std::string links;
  for (int number = 1; number <= 20; ++number) {
    std::string link = prefix + "/dosdevices/com" + std::to_string(number);
    char target[256];
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length < 0) continue;
    target[length] = '\0';
    links += " com" + std::to_string(number) + "->" + target;
  }
  return links;
}

int WineTest() {
  int port = OpenPortAsControllingTerminal();
  Launcher wine = WineLauncher();
  StartWine(&wine);
  // Wine links the guest's free UARTs to free COM numbers on its own; the
  // cases use only the numbers the lab mapped, and COM9, which must stay free.
  const std::string links = ComLinks(ReadLabFile("/lab/wineprefix"));
  std::printf("LAB NOTE Wine's COM links in the guest:%s\n", links.c_str());
  std::fflush(stdout);

  const int cts = TIOCM_CTS, dsr = TIOCM_DSR, ri = TIOCM_RNG, cd = TIOCM_CAR;
  const int others_out = TIOCM_DTR | ModemOut1 | ModemOut2;
  const std::string clear = ReportLine("COM2:", 0), asserted = ReportLine("COM2:", 1);
  const std::vector<Case> cases = {
      {"wine_cts_asserted", TIOCM_RTS, cts, true, HoldNone, {"2"}, 1, asserted},
      {"wine_cts_clear", 0, 0, true, HoldNone, {"2"}, 0, clear},
      {"wine_quiet_before_port_asserted", TIOCM_RTS, cts, true, HoldNone, {"/n", "2"}, 1, ""},
      {"wine_quiet_after_port_clear", 0, 0, true, HoldNone, {"2", "-N"}, 0, ""},
      {"wine_dsr_ri_cd_without_cts", others_out, dsr | ri | cd, true, HoldNone, {"2"}, 0, clear},
      // "\\.\COM12" is the only spelling under which Windows opens COM10 and up.
      {"wine_com12_reaches_the_same_uart", TIOCM_RTS, cts, true, HoldNone, {"12"}, 1, ReportLine("COM12:", 1)},
      {"wine_unmapped_port", TIOCM_RTS, cts, true, HoldNone, {"9"}, 255, OpenFailedLine("COM9:")},
      // Without CAP_SYS_ADMIN, Wine's server is refused the port (EBUSY),
      // as Windows refuses a port in use: the open failure.
      {"wine_port_held_with_tiocexcl", TIOCM_RTS, cts, true, HoldExclusive, {"2"}, 255, OpenFailedLine("COM2:")},
      // Wine's server opens the port non-blocking: no wait for carrier.
      {"wine_no_clocal_no_carrier", TIOCM_RTS, cts, false, HoldNone, {"2"}, 1, asserted},
  };
  std::printf("LAB CASES %zu\n", cases.size() + 2);
  std::fflush(stdout);
  Report("wine_com9_is_not_linked", links.find(" com9->") == std::string::npos ? "" : "Wine linked COM9");
  for (const Case& c : cases) RunCase(port, c);
  return Finish(port);
}

void Show(const char* rig_action, const char* command, const Run& run) {
  std::string line = run.output;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::printf("DEMO rig: %-12s  %s: \"%s\"  exit status %d\n", rig_action, command, line.c_str(), run.status);
  std::fflush(stdout);
}

int Demo() {
  int port = OpenPort();
  for (int round = 0; round < 3; ++round) {
    RaiseLines(port, TIOCM_RTS);
    Show("RTS raised", "pinpeek 2", RunPinpeek({"2"}));
    sleep(1);
    DropLines(port, TIOCM_RTS);
    Show("RTS dropped", "pinpeek 2", RunPinpeek({"2"}));
    sleep(1);
  }
  RaiseLines(port, TIOCM_RTS);
  Run quiet = RunPinpeek({"2", "/n"});
  std::printf("DEMO rig: RTS raised    pinpeek 2 /n: no output (%zu bytes)  exit status %d\n",
              quiet.output.size(), quiet.status);
  std::fflush(stdout);
  return 0;
}

int WineDemo() {
  int port = OpenPortAsControllingTerminal();
  Launcher wine = WineLauncher();
  std::printf("DEMO starting Wine in the guest (its first run takes about ten seconds)\n");
  std::fflush(stdout);
  StartWine(&wine);
  for (int round = 0; round < 2; ++round) {
    RaiseLines(port, TIOCM_RTS);
    Show("RTS raised", "wine pinpeek.exe 2", RunPinpeek({"2"}));
    DropLines(port, TIOCM_RTS);
    Show("RTS dropped", "wine pinpeek.exe 2", RunPinpeek({"2"}));
  }
  return 0;
}

// ---- USB adapters -------------------------------------------------------

bool WaitForPath(const char* path, bool present, int timeout_ms) {
  for (long deadline = NowMs() + timeout_ms; NowMs() < deadline; usleep(5000)) {
    if ((access(path, F_OK) == 0) == present) return true;
  }
  return false;
}

void LoadModules(const std::vector<std::pair<const char*, const char*>>& modules) {
  for (const auto& module : modules) {
    if (!LoadModule(module.first, module.second)) Fail(module.first);
  }
}

// Opens a USB serial port for the rig to hold through the cases, at speed 0,
// so that no run's open raises DTR and RTS, and no run is the last close.
int HoldUsbPort(const char* path) {
  int port = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port < 0) Fail(path);
  SetRawAtSpeedZero(port);
  return port;
}

struct UsbCase {
  const char* name;
  int modem_status;         // what the FT232R gadget reports
  bool stall;               // the gadget stalls GET_MODEM_STATUS
  std::vector<std::string> arguments;
  int expected_status;
  std::string expected_output;
  int expected_status_requests;  // GET_MODEM_STATUS requests the run causes; -1: not counted
};

// One run against an FTDI or ACM port that the rig holds (`holder`, or -1):
// exact bytes and status, the requests the gadget saw, nothing sent, no
// setting changed. Returns the run's wall time.
long RunUsbCase(FtdiGadget* gadget, int holder, const UsbCase& c) {
  if (gadget) {
    gadget->modem_status = c.modem_status;
    gadget->stall_modem_status = c.stall;
  }
  termios before = {};
  if (holder >= 0) tcgetattr(holder, &before);
  int status_requests = gadget ? gadget->modem_status_requests.load() : 0;
  int control_requests = gadget ? gadget->modem_control_requests.load() : 0;
  long bulk_out = gadget ? gadget->bulk_out_bytes.load() : 0;
  long started = NowMs();
  Run run = RunPinpeek(c.arguments);
  long elapsed = NowMs() - started;
  if (gadget) gadget->stall_modem_status = false;
  termios after = {};
  if (holder >= 0) tcgetattr(holder, &after);

  // The run's own ending first; then what reached the adapter.
  std::string problem = RunProblem(run, c.expected_status, c.expected_output);
  char text[160];
  int requests = gadget ? gadget->modem_status_requests - status_requests : 0;
  if (problem.empty() && holder >= 0 && !SameSettings(before, after)) problem = "port settings changed";
  if (problem.empty() && gadget && c.expected_status_requests >= 0 && requests != c.expected_status_requests) {
    std::snprintf(text, sizeof text, "%d modem-status requests, expected %d", requests, c.expected_status_requests);
    problem = text;
  }
  if (problem.empty() && gadget && holder >= 0 && gadget->modem_control_requests != control_requests) {
    problem = "the run set DTR or RTS";
  }
  if (problem.empty() && gadget && gadget->bulk_out_bytes != bulk_out) problem = "the run sent data to the adapter";
  Report(c.name, problem, elapsed);
  return elapsed;
}

// The FT232R gadget and the ACM gadget on dummy_hcd's two controllers.
FtdiGadget* StartGadgets() {
  LoadModules({{"udc-core", ""}, {"dummy_hcd", "num=2"}, {"configfs", ""}, {"libcomposite", ""},
               {"u_serial", ""}, {"usb_f_acm", ""}, {"usb_f_fs", ""}, {"cdc-acm", ""}});
  FtdiGadget* gadget = StartFtdiGadget("dummy_udc.0");
  if (gadget == nullptr) Fail("FT232R gadget");
  if (!StartAcmGadget("dummy_udc.1")) Fail("ACM gadget");
  if (!WaitForPath("/dev/ttyUSB0", true, 10000)) Fail("no /dev/ttyUSB0 for the FT232R gadget");
  if (!WaitForPath("/dev/ttyACM0", true, 10000)) Fail("no /dev/ttyACM0 for the ACM gadget");
  return gadget;
}

int UsbTest() {
  const int cases = 21;
  std::printf("LAB CASES %d\n", cases);
  std::fflush(stdout);
  const std::string asserted = ReportLine("COM100:", 1), clear = ReportLine("COM100:", 0);

  // QEMU's own FTDI device on xHCI, its CTS fixed while it stays plugged
  // (asserted: its back end has no modem lines).
  LoadModules({{"usb-common", ""}, {"usbcore", ""}, {"usbserial", ""}, {"ftdi_sio", ""},
               {"xhci-hcd", ""}, {"xhci-pci", ""}});
  if (!WaitForPath("/dev/ttyUSB0", true, 10000)) Fail("no /dev/ttyUSB0 for QEMU's FTDI device");
  RunUsbCase(nullptr, -1, {"qemu_ftdi_device_cts_asserted", 0, false, {"100"}, 1, asserted, -1});
  // Unplugged: its controller goes, and with it the device and its node.
  if (syscall(SYS_delete_module, "xhci_pci", O_NONBLOCK) != 0) Fail("rmmod xhci_pci");
  if (!WaitForPath("/dev/ttyUSB0", false, 10000)) Fail("/dev/ttyUSB0 stayed after the unplug");
  RunUsbCase(nullptr, -1, {"qemu_ftdi_device_unplugged_before_the_run", 0, false, {"100"}, 255,
                           OpenFailedLine("COM100:"), -1});

  FtdiGadget* gadget = StartGadgets();
  int ftdi = HoldUsbPort("/dev/ttyUSB0");
  int acm = HoldUsbPort("/dev/ttyACM0");
  const std::vector<UsbCase> ftdi_cases = {
      {"ftdi_cts_asserted", FtdiCts, false, {"100"}, 1, asserted, 1},
      {"ftdi_cts_clear", 0, false, {"100"}, 0, clear, 1},
      {"ftdi_dsr_ri_dcd_without_cts", FtdiDsr | FtdiRi | FtdiDcd, false, {"100"}, 0, clear, 1},
      {"ftdi_all_lines_asserted", FtdiCts | FtdiDsr | FtdiRi | FtdiDcd, false, {"100"}, 1, asserted, 1},
      {"ftdi_quiet_before_port_asserted", FtdiCts, false, {"/n", "100"}, 1, "", 1},
      {"ftdi_quiet_after_port_clear", 0, false, {"100", "-N"}, 0, "", 1},
      {"ftdi_cts_asserted_again", FtdiCts, false, {"100"}, 1, asserted, 1},
      {"ftdi_no_such_second_adapter", FtdiCts, false, {"101"}, 255, OpenFailedLine("COM101:"), 0},
  };
  for (const UsbCase& c : ftdi_cases) RunUsbCase(gadget, ftdi, c);
  // An adapter that stops answering: ftdi_sio's TIOCMGET fails (EIO).
  long stalled = RunUsbCase(gadget, ftdi, {"ftdi_modem_status_stalled", FtdiCts, true, {"100"}, 254,
                                           StatusReadFailedLine(), 1});
  long stalled_quiet = RunUsbCase(gadget, ftdi, {"ftdi_modem_status_stalled_quiet", FtdiCts, true,
                                                 {"100", "/n"}, 254, StatusReadFailedLine(), 1});
  std::printf("LAB NOTE a stalled modem-status request: the runs took %ld and %ld ms\n", stalled, stalled_quiet);

  // cdc_acm reports CTS asserted whatever the device says; DSR and DCD
  // follow whether the device side (ttyGS0) is open.
  const std::string acm_asserted = ReportLine("COM200:", 1);
  int lines_closed = ModemLines(acm);
  RunUsbCase(nullptr, acm, {"acm_cts_asserted_device_side_closed", 0, false, {"200"}, 1, acm_asserted, -1});
  int device_side = open("/dev/ttyGS0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (device_side < 0) Fail("open /dev/ttyGS0");
  usleep(100000);
  int lines_open = ModemLines(acm);
  RunUsbCase(nullptr, acm, {"acm_cts_asserted_device_side_open", 0, false, {"200"}, 1, acm_asserted, -1});
  RunUsbCase(nullptr, acm, {"acm_quiet", 0, false, {"/n", "200"}, 1, "", -1});
  close(device_side);
  std::printf("LAB NOTE cdc_acm lines, device side closed: 0x%X, open: 0x%X (CTS 0x%X, DSR 0x%X, CD 0x%X)\n",
              lines_closed, lines_open, TIOCM_CTS, TIOCM_DSR, TIOCM_CAR);
  Report("acm_dsr_cd_follow_the_device_side",
         (lines_closed & TIOCM_CTS) && (lines_open & TIOCM_CTS) &&
                 (lines_open & (TIOCM_DSR | TIOCM_CAR)) != (lines_closed & (TIOCM_DSR | TIOCM_CAR))
             ? ""
             : "DSR and CD did not change with the device side");
  RunUsbCase(nullptr, -1, {"acm_no_such_second_device", 0, false, {"201"}, 255, OpenFailedLine("COM201:"), -1});

  // pinpeek as the only opener of a port at 9600 baud: the kernel raises
  // DTR and RTS at the open and drops them at the last close (HUPCL).
  termios settings;
  tcgetattr(ftdi, &settings);
  cfsetospeed(&settings, B9600);
  settings.c_cflag |= HUPCL;
  tcsetattr(ftdi, TCSANOW, &settings);
  close(ftdi);
  usleep(50000);
  gadget->modem_control_raised = 0;
  int control_before = gadget->modem_control_requests;
  RunUsbCase(gadget, -1, {"ftdi_only_opener_reads_twice", FtdiCts, false, {"100"}, 1, asserted, 2});
  int raised = gadget->modem_control_raised, left = gadget->modem_control;
  std::printf("LAB NOTE ftdi_sio, pinpeek the only opener at 9600 baud: %d SET_MODEM_CTRL requests, "
              "raised 0x%X, left 0x%X (DTR 0x1, RTS 0x2)\n",
              gadget->modem_control_requests - control_before, raised, left);
  Report("ftdi_open_raises_and_close_drops_dtr_rts",
         raised == (FtdiDtr | FtdiRts) && left == 0 ? "" : "DTR and RTS were not raised and dropped");

  // Unplugged before the run: the host drops the adapter, its node goes.
  if (!UnplugFtdiGadget()) Fail("unplug the FT232R");
  if (!WaitForPath("/dev/ttyUSB0", false, 10000)) Fail("/dev/ttyUSB0 stayed after the unplug");
  RunUsbCase(nullptr, -1, {"ftdi_unplugged_before_the_run", 0, false, {"100", "/n"}, 255,
                           OpenFailedLine("COM100:"), -1});
  Report("nothing_sent_to_the_adapter", gadget->bulk_out_bytes == 0 ? "" : "bulk-out data arrived");
  std::printf("LAB RESULT %d passed, %d failed\n", passed, failed);
  std::fflush(stdout);
  return failed == 0 && passed == cases ? 0 : 1;
}

int UsbDemo() {
  LoadModules({{"usb-common", ""}, {"usbcore", ""}, {"usbserial", ""}, {"ftdi_sio", ""}});
  FtdiGadget* gadget = StartGadgets();
  int ftdi = HoldUsbPort("/dev/ttyUSB0");
  (void)ftdi;
  std::printf("DEMO an FT232R adapter on COM100 (ttyUSB0, ftdi_sio); the gadget sets its CTS:\n");
  for (int round = 0; round < 3; ++round) {
    gadget->modem_status = FtdiCts;
    Show("CTS asserted", "pinpeek 100", RunPinpeek({"100"}));
    gadget->modem_status = 0;
    Show("CTS clear", "pinpeek 100", RunPinpeek({"100"}));
  }
  return 0;
}

}  // namespace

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

int main(int argc, char** argv) {
  if (!InsideTheLabGuest()) {
    std::printf("rig: runs only inside the lab's QEMU guest (no lab.mode= on the kernel command line)\n");
    return 2;
  }
  std::string mode = argc > 1 ? argv[1] : "test";
  if (mode == "demo") return Demo();
  if (mode == "wine") return WineTest();
  if (mode == "wine-demo") return WineDemo();
  if (mode == "usb") return UsbTest();
  if (mode == "usb-demo") return UsbDemo();
  return Test();
}
