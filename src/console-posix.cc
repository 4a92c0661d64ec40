// SPDX-License-Identifier: MIT
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "console.h"

void WriteStandardOutput(const char* bytes, size_t length) {
  // A reader that has gone away must not kill the tool: the exit status is
  // the result, and SIGPIPE would replace it.
  (void)signal(SIGPIPE, SIG_IGN);
  while (length != 0) {
    ssize_t written = write(STDOUT_FILENO, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes += written;
    length -= static_cast<size_t>(written);
  }
}
