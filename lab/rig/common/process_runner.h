// SPDX-License-Identifier: MIT
// Runs the program under test as a separate process and collects what it
// did: its exit status and both output streams.
#ifndef PINPEEK_LAB_PROCESS_RUNNER_H_
#define PINPEEK_LAB_PROCESS_RUNNER_H_

#include <sys/types.h>

#include <string>
#include <vector>

// How a case starts the program under test: the native pinpeek, or
// pinpeek.exe under Wine inside the host's root file system.
struct Launcher {
  std::vector<std::string> command;      // program and the arguments before the case's own
  std::vector<std::string> environment;  // empty: the rig's own
  bool drop_privileges = false;          // run as `uid`/`gid`, without CAP_SYS_ADMIN
  uid_t uid = 0;
  gid_t gid = 0;
  int timeout_ms = 10000;
};

struct Run {
  int status = -1;         // exit status, or -1 when killed
  int timed_out_ms = 0;    // the timeout that killed it; 0 when it ended
  std::string output;
  std::string errors;
  long started_ms = 0;     // when it was started, and when its end was seen (NowMs)
  long ended_ms = 0;
};

// A program started and not yet waited for.
struct StartedProgram {
  pid_t pid = -1;
  int out = -1;       // the read ends of its standard output and error
  int err = -1;
  long deadline_ms = 0;
  int timeout_ms = 0;
  long started_ms = 0;
};

// The guest's own pinpeek, which the lab puts in /bin.
Launcher PinpeekLauncher();

// Starts `launcher`'s program with `arguments`, collects both output streams
// and waits for it, killing it when it takes longer than the launcher allows.
Run RunProgram(const Launcher& launcher, const std::vector<std::string>& arguments);

// RunProgram in two halves, for a rig that acts while the program runs:
// starts it, then collects it (as RunProgram does).
StartedProgram StartProgram(const Launcher& launcher, const std::vector<std::string>& arguments);
Run FinishProgram(StartedProgram* program);

// Milliseconds on the monotonic clock.
long NowMs();

// The system call a process is blocked in (the first number of
// /proc/PID/syscall), or -1 while it runs, or once it is gone.
long SystemCallOf(pid_t pid);

// The same for a run: first its program's own, then each process it
// started (a close done by a helper of the tool's is the tool's close too).
std::vector<long> SystemCallsOfRun(pid_t pid);

#endif  // PINPEEK_LAB_PROCESS_RUNNER_H_
