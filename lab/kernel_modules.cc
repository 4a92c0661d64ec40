// SPDX-License-Identifier: MIT
#include "kernel_modules.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lab_report.h"

// Each module goes to the kernel by finit_module on an open descriptor, which looks up no
// dependencies, so a list for LoadModules must name a module after those it needs.
bool LoadModule(const char* name, const char* parameters) {
  std::string path = std::string("/lib/modules/") + name + ".ko";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  long result = syscall(SYS_finit_module, fd, parameters, 0);
  // close() may overwrite errno, which the EEXIST test and the caller's Fail still need.
  int saved = errno;
  close(fd);
  errno = saved;
  return result == 0 || saved == EEXIST;
}

void LoadModules(const std::vector<std::pair<const char*, const char*>>& modules) {
  for (const auto& module : modules) {
    if (!LoadModule(module.first, module.second)) Fail(module.first);
  }
}
