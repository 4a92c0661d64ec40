// SPDX-License-Identifier: MIT
// Runs the program under test as a separate process with a time limit and
// collects its exit status and both output streams.
#include "common/process_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/lab_report.h"

namespace {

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

// The child's side: its standard streams on the pipes, out of the rig's
// session, with the launcher's privileges; never returns.
[[noreturn]] void StartChild(const Launcher& launcher, const std::vector<std::string>& arguments,
                             int out, int err) {
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  int null = open("/dev/null", O_RDONLY);
  dup2(null, STDIN_FILENO);
  std::vector<char*> argv;
  for (const std::string& word : launcher.command) argv.push_back(const_cast<char*>(word.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : launcher.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  // Only the standard streams go to the program; the rig's port stays here.
  for (int fd = 3; fd < 64; ++fd) close(fd);
  // Out of the rig's session: the port is the rig's controlling terminal.
  setsid();
  if (launcher.drop_privileges) {
    // Without CAP_SYS_ADMIN, as a Windows program is without it: the
    // kernel lets that capability past TIOCEXCL.
    if (prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0) _exit(126);
    if (setgroups(0, nullptr) != 0 || setgid(launcher.gid) != 0 || setuid(launcher.uid) != 0) _exit(126);
  }
  if (launcher.environment.empty()) {
    execv(argv[0], argv.data());
  } else {
    execve(argv[0], argv.data(), envp.data());
  }
  _exit(127);
}

}  // namespace

long NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

long SystemCallOf(pid_t pid) {
  char path[64], text[128] = {};
  std::snprintf(path, sizeof path, "/proc/%d/syscall", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0 || text[0] < '0' || text[0] > '9') return -1;
  return std::strtol(text, nullptr, 10);
}

std::vector<long> SystemCallsOfRun(pid_t pid) {
  std::vector<long> calls = {SystemCallOf(pid)};
  char path[64], text[256] = {};
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(pid), static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return calls;
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return calls;
  for (char* word = std::strtok(text, " \n"); word; word = std::strtok(nullptr, " \n")) {
    calls.push_back(SystemCallOf(static_cast<pid_t>(std::atol(word))));
  }
  return calls;
}

Launcher PinpeekLauncher() {
  Launcher native;
  native.command = {"/bin/pinpeek"};
  return native;
}

StartedProgram StartProgram(const Launcher& launcher, const std::vector<std::string>& arguments) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) Fail("pipe");
  StartedProgram program;
  program.started_ms = NowMs();
  pid_t child = fork();
  if (child < 0) Fail("fork");
  if (child == 0) StartChild(launcher, arguments, out_pipe[1], err_pipe[1]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  program.pid = child;
  program.out = out_pipe[0];
  program.err = err_pipe[0];
  program.timeout_ms = launcher.timeout_ms;
  program.deadline_ms = program.started_ms + launcher.timeout_ms;
  return program;
}

// It ends with the child's exit, not with the end of its output: a daemon
// the child leaves behind (Wine's server) may hold the pipes open for good.
Run FinishProgram(StartedProgram* program) {
  Run run;
  run.started_ms = program->started_ms;
  bool out_open = true, err_open = true;
  int wait_status = 0;
  for (;;) {
    pollfd streams[2] = {{out_open ? program->out : -1, POLLIN, 0}, {err_open ? program->err : -1, POLLIN, 0}};
    poll(streams, 2, out_open || err_open ? 20 : 2);
    if (out_open) ReadAvailable(program->out, &run.output, &out_open);
    if (err_open) ReadAvailable(program->err, &run.errors, &err_open);
    pid_t done = waitpid(program->pid, &wait_status, WNOHANG);
    if (done == program->pid) break;
    if (NowMs() > program->deadline_ms) {
      run.timed_out_ms = program->timeout_ms;
      kill(program->pid, SIGKILL);
      waitpid(program->pid, &wait_status, 0);
      break;
    }
  }
  run.ended_ms = NowMs();
  // What the child wrote before it ended is in the pipes now.
  if (out_open) ReadAvailable(program->out, &run.output, &out_open);
  if (err_open) ReadAvailable(program->err, &run.errors, &err_open);
  close(program->out);
  close(program->err);
  if (run.timed_out_ms == 0 && WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  return run;
}

Run RunProgram(const Launcher& launcher, const std::vector<std::string>& arguments) {
  StartedProgram program = StartProgram(launcher, arguments);
  return FinishProgram(&program);
}
