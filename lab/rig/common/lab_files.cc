// SPDX-License-Identifier: MIT
// Reading a file the lab put beside the rig in the guest's /lab.
#include "common/lab_files.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/lab_report.h"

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
