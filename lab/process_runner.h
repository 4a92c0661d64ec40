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
};

// The guest's own pinpeek, which the lab puts in /bin.
Launcher PinpeekLauncher();

// Starts `launcher`'s program with `arguments`, collects both output streams
// and waits for it, killing it when it takes longer than the launcher allows.
Run RunProgram(const Launcher& launcher, const std::vector<std::string>& arguments);

// Milliseconds on the monotonic clock.
long NowMs();

#endif  // PINPEEK_LAB_PROCESS_RUNNER_H_
