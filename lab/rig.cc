// The lab rig: runs inside the QEMU guest, drives the modem lines of the
// guest's second UART (ttyS1, COM2) through the 8250 driver's loopback mode
// and runs pinpeek against it, each case as a separate process.
//
//   rig test   run the cases; one "LAB ..." line each on standard output
//   rig demo   raise and drop RTS a few times while pinpeek reports CTS
//
// In loopback the UART ties its outputs to its inputs: RTS drives CTS, DTR
// drives DSR, OUT1 drives RI, OUT2 drives CD, and every byte sent comes back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// Starts pinpeek with `arguments`, collects both output streams and waits,
// killing it when it takes longer than RunTimeoutMs.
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
    argv.push_back(const_cast<char*>(PinpeekPath));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Only the standard streams go to the tool; the rig's port stays here.
    for (int fd = 3; fd < 64; ++fd) close(fd);
    execv(PinpeekPath, argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  Run run;
  pollfd streams[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.output, &run.errors};
  long deadline = NowMs() + RunTimeoutMs;
  int open_streams = 2;
  while (open_streams > 0) {
    long left = deadline - NowMs();
    if (left <= 0) {
      run.timed_out = true;
      kill(child, SIGKILL);
      break;
    }
    if (poll(streams, 2, static_cast<int>(left)) < 0 && errno != EINTR) Fail("poll");
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = read(streams[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else {
        close(streams[i].fd);
        streams[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (pollfd& stream : streams) {
    if (stream.fd >= 0) close(stream.fd);
  }
  int wait_status = 0;
  waitpid(child, &wait_status, 0);
  if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  return run;
}

// Puts the port in a known state: raw, CLOCAL, output speed 0 (so that no
// open raises DTR and RTS), loopback on, every output line low.
void ResetPort(int port) {
  termios settings;
  if (tcgetattr(port, &settings) != 0) Fail("tcgetattr");
  cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&settings, B9600);
  cfsetospeed(&settings, B0);
  if (tcsetattr(port, TCSANOW, &settings) != 0) Fail("tcsetattr");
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

std::string ReportLine(const char* port_name, int state) {
  return std::string("CTS auf ") + port_name + " =" + static_cast<char>('0' + state) + "\r\n";
}

struct Case {
  const char* name;
  int raise;                  // output lines to raise (RTS, DTR, OUT1, OUT2)
  int expect_inputs;          // input lines the rig must see before the run
  bool clocal;                // CLOCAL during the run
  bool lock;                  // rig holds the port's flock during the run
  std::vector<std::string> arguments;
  int expected_status;
  std::string expected_output;
};

int passed = 0;
int failed = 0;

void Report(const char* name, const std::string& problem) {
  if (problem.empty()) {
    ++passed;
    std::printf("LAB PASS %s\n", name);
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
  if (c.lock && flock(port, LOCK_EX | LOCK_NB) != 0) Fail("flock");
  termios before;
  tcgetattr(port, &before);
  int lines_before = ModemLines(port);

  Run run = RunPinpeek(c.arguments);

  if (c.lock) flock(port, LOCK_UN);
  termios after;
  tcgetattr(port, &after);
  int lines_after = ModemLines(port);

  std::string problem;
  char text[160];
  if (run.timed_out) {
    problem = "pinpeek did not end within 10 s";
  } else if (run.status != c.expected_status) {
    std::snprintf(text, sizeof text, "exit status %d, expected %d", run.status, c.expected_status);
    problem = text;
  } else if (run.output != c.expected_output) {
    problem = "output \"" + Printable(run.output) + "\", expected \"" + Printable(c.expected_output) + "\"";
  } else if (!run.errors.empty()) {
    problem = "standard error \"" + Printable(run.errors) + "\"";
  } else if (!SameSettings(before, after)) {
    problem = "port settings changed";
  } else if (lines_before != lines_after) {
    std::snprintf(text, sizeof text, "modem lines 0x%X became 0x%X", lines_before, lines_after);
    problem = text;
  }
  Report(c.name, problem);
}

int OpenPort() {
  int port = open(PortPath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port < 0) Fail("open /dev/ttyS1");
  ResetPort(port);
  tcflush(port, TCIOFLUSH);
  return port;
}

int Test() {
  int port = OpenPort();
  const int cts = TIOCM_CTS, dsr = TIOCM_DSR, ri = TIOCM_RNG, cd = TIOCM_CAR;
  const int others_out = TIOCM_DTR | ModemOut1 | ModemOut2;
  const std::string clear = ReportLine("COM2:", 0), asserted = ReportLine("COM2:", 1);
  const std::vector<Case> cases = {
      {"cts_clear", 0, 0, true, false, {"2"}, 0, clear},
      {"cts_asserted", TIOCM_RTS, cts, true, false, {"2"}, 1, asserted},
      {"quiet_before_port_clear", 0, 0, true, false, {"/n", "2"}, 0, ""},
      {"quiet_after_port_clear", 0, 0, true, false, {"2", "-n"}, 0, ""},
      {"quiet_before_port_asserted", TIOCM_RTS, cts, true, false, {"-N", "2"}, 1, ""},
      {"quiet_after_port_asserted", TIOCM_RTS, cts, true, false, {"2", "/N"}, 1, ""},
      {"dsr_ri_cd_without_cts", others_out, dsr | ri | cd, true, false, {"2"}, 0, clear},
      {"all_inputs_asserted", others_out | TIOCM_RTS, cts | dsr | ri | cd, true, false, {"2"}, 1, asserted},
      {"no_clocal_no_carrier_clear", 0, 0, false, false, {"2"}, 0, clear},
      {"no_clocal_no_carrier_asserted", TIOCM_RTS, cts, false, false, {"2"}, 1, asserted},
      {"locked_by_another_program", TIOCM_RTS, cts, true, true, {"2"}, 255, OpenFailedLine("COM2:")},
      {"locked_quiet", TIOCM_RTS, cts, true, true, {"2", "/n"}, 255, OpenFailedLine("COM2:")},
      {"no_such_usb_adapter", 0, 0, true, false, {"100"}, 255, OpenFailedLine("COM100:")},
      {"no_such_acm_device", 0, 0, true, false, {"200", "/n"}, 255, OpenFailedLine("COM200:")},
      // QEMU reports CTS asserted on a UART whose back end has no modem lines.
      {"default_port_is_the_console_uart", 0, 0, true, false, {}, 1, ReportLine("COM1:", 1)},
  };
  std::printf("LAB CASES %zu\n", cases.size() + 1);
  std::fflush(stdout);
  for (const Case& c : cases) RunCase(port, c);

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

void Show(const char* rig_action, const Run& run) {
  std::string line = run.output;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::printf("DEMO rig: %-12s  pinpeek 2: \"%s\"  exit status %d\n", rig_action, line.c_str(), run.status);
  std::fflush(stdout);
}

int Demo() {
  int port = OpenPort();
  for (int round = 0; round < 3; ++round) {
    RaiseLines(port, TIOCM_RTS);
    Show("RTS raised", RunPinpeek({"2"}));
    sleep(1);
    DropLines(port, TIOCM_RTS);
    Show("RTS dropped", RunPinpeek({"2"}));
    sleep(1);
  }
  RaiseLines(port, TIOCM_RTS);
  Run quiet = RunPinpeek({"2", "/n"});
  std::printf("DEMO rig: RTS raised    pinpeek 2 /n: no output (%zu bytes)  exit status %d\n",
              quiet.output.size(), quiet.status);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "test";
  if (mode == "demo") return Demo();
  return Test();
}
