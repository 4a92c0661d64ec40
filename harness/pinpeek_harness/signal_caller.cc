// SPDX-License-Identifier: MIT
// A caller that hands the program it execs a signal state of its own, as a
// shell or a supervisor would (the end-to-end tests' caller rows,
// pinpeek_harness/tool_runs.py):
//
//   signal_caller [-i SIGNAL]... [-b SIGNAL]... [-p SIGNAL]... [-t VALUE,INTERVAL] -- COMMAND...
//
// -i ignores a signal, -b blocks it, -p sends it to itself once (it stays
// pending where it is blocked), -t arms ITIMER_REAL (seconds). SIGPIPE and
// SIGXFSZ start at their defaults, as a shell hands them over. Just before
// exec it writes its SigBlk, SigIgn, SigPnd and ShdPnd lines from
// /proc/self/status to standard error. A pending signal and a timer survive
// exec but not fork, so it runs after strace's fork, as the tool's process.
// A program of its own, not a script: an interpreter's start would cost
// more than the run it sets up.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

[[noreturn]] void Fail(const char* what) {
  perror(what);
  _exit(125);
}

void CopyStatusLines() {
  FILE* status = fopen("/proc/self/status", "r");
  if (status == nullptr) Fail("/proc/self/status");
  char line[256];
  while (fgets(line, sizeof line, status) != nullptr) {
    if (strncmp(line, "SigBlk", 6) == 0 || strncmp(line, "SigIgn", 6) == 0 ||
        strncmp(line, "SigPnd", 6) == 0 || strncmp(line, "ShdPnd", 6) == 0) {
      fputs(line, stderr);
    }
  }
  fclose(status);
  fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_DFL);
  signal(SIGXFSZ, SIG_DFL);
  sigset_t blocked;
  sigemptyset(&blocked);
  int pending[64];
  int pending_count = 0;
  struct itimerval timer = {};
  bool timed = false;
  int index = 1;
  for (; index + 1 < argc && strcmp(argv[index], "--") != 0; index += 2) {
    const char* option = argv[index];
    const char* value = argv[index + 1];
    if (strcmp(option, "-i") == 0) {
      if (signal(atoi(value), SIG_IGN) == SIG_ERR) Fail("signal");
    } else if (strcmp(option, "-b") == 0) {
      sigaddset(&blocked, atoi(value));
    } else if (strcmp(option, "-p") == 0 && pending_count < 64) {
      pending[pending_count++] = atoi(value);
    } else if (strcmp(option, "-t") == 0) {
      long interval = 0;
      long seconds = 0;
      if (sscanf(value, "%ld,%ld", &seconds, &interval) != 2) Fail("-t VALUE,INTERVAL");
      timer.it_value.tv_sec = seconds;
      timer.it_interval.tv_sec = interval;
      timed = true;
    } else {
      fprintf(stderr, "signal_caller: unknown option %s\n", option);
      return 125;
    }
  }
  if (index >= argc || strcmp(argv[index], "--") != 0 || index + 1 >= argc) {
    fputs("usage: signal_caller [-i|-b|-p SIGNAL]... [-t VALUE,INTERVAL] -- COMMAND...\n", stderr);
    return 125;
  }
  // The C library's call: glibc leaves its own signals (32 and 33) out of
  // the set, as the shell a caller stands for would.
  if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) Fail("sigprocmask");
  for (int sent = 0; sent < pending_count; ++sent) {
    if (kill(getpid(), pending[sent]) != 0) Fail("kill");
  }
  CopyStatusLines();
  if (timed && setitimer(ITIMER_REAL, &timer, nullptr) != 0) Fail("setitimer");
  execvp(argv[index + 1], argv + index + 1);
  Fail(argv[index + 1]);
}
