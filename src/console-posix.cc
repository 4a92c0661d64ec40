// SPDX-License-Identifier: MIT
// Standard output on a POSIX system: one writev per line (and its rest after
// a short write), a failed write given up, so that the exit status stays the
// run's.
#include <errno.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include "console.h"

void WriteStandardOutput(const OutputPiece* pieces, size_t count) {
  // A gone reader or the caller's file-size limit must not replace the exit
  // status with SIGPIPE or SIGXFSZ. Not given back: the write is the
  // process's last act.
  (void)signal(SIGPIPE, SIG_IGN);
  (void)signal(SIGXFSZ, SIG_IGN);
  // The line leaves in one system call, without a copy.
  struct iovec vector[MaxOutputPieces];
  for (size_t index = 0; index < count; ++index) {
    vector[index].iov_base = const_cast<char*>(pieces[index].bytes);
    vector[index].iov_len = pieces[index].length;
  }
  struct iovec* next = vector;
  int left = static_cast<int>(count);
  while (left != 0) {
    ssize_t written = writev(STDOUT_FILENO, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    // A short write (a signal, a pipe that fills up) leaves the rest of the
    // same line, which follows.
    size_t done = static_cast<size_t>(written);
    while (left != 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left != 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
}
