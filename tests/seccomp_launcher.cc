// SPDX-License-Identifier: MIT
// Starts a command under a seccomp filter that answers every call that
// makes a process (fork, vfork, clone, clone3) with ACTION, as a sandbox
// would (systemd's SystemCallFilter= kills without SystemCallErrorNumber=),
// and lets every other call through.
//
// Usage: seccomp_launcher kill_process|kill_thread|trap COMMAND...
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define LAUNCHER_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define LAUNCHER_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__)
#define LAUNCHER_ARCH AUDIT_ARCH_ARM
#endif

#ifndef SYS_fork
// Arm64 has no fork or vfork call. As an unsigned, -1 is 0xffffffff, which matches no real call
// number, so the filter keeps its length and its jump offsets.
#define SYS_fork -1
#endif
#ifndef SYS_vfork
#define SYS_vfork -1
#endif
#ifndef SYS_clone3
#define SYS_clone3 435
#endif

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: seccomp_launcher kill_process|kill_thread|trap COMMAND...\n", stderr);
    return 2;
  }
  unsigned action;
  if (strcmp(argv[1], "kill_process") == 0) {
    action = SECCOMP_RET_KILL_PROCESS;
  } else if (strcmp(argv[1], "kill_thread") == 0) {
    action = SECCOMP_RET_KILL_THREAD;
  } else if (strcmp(argv[1], "trap") == 0) {
    action = SECCOMP_RET_TRAP;
  } else {
    fprintf(stderr, "seccomp_launcher: no action %s\n", argv[1]);
    return 2;
  }
  // Jump offsets count from the next instruction: fork, at index 4, skips 4 to reach the action at
  // index 9, so an added check must raise the offsets before it. The architecture is compared
  // first because call numbers differ between architectures. Clone's flags are not looked at, so
  // starting a thread meets the action too.
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, LAUNCHER_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(SYS_fork), 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(SYS_vfork), 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, action),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  // Without no_new_privs the kernel refuses a filter from a process lacking CAP_SYS_ADMIN, so it
  // is set first. The filter survives the exec below.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    perror("seccomp_launcher: the filter");
    return 2;
  }
  // Returns only on failure; argv's closing null also ends the command's arguments.
  execvp(argv[2], argv + 2);
  perror("seccomp_launcher: exec");
  return 2;
}
