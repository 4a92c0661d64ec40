// SPDX-License-Identifier: MIT
// Loading the guest's kernel modules: one, or every module of a stage of the
// lab's module list.
#include "common/kernel_modules.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/lab_files.h"
#include "common/lab_report.h"

namespace {

// The next word of `line` from `*at` on, past blanks.
std::string NextWord(const std::string& line, size_t* at) {
  size_t start = line.find_first_not_of(" \t", *at);
  // With no word left, start becomes the line's size, so substr returns "" rather than throwing on
  // npos. In "usb  dummy_hcd" the first call returns "usb" and leaves *at at 3; the second skips
  // to 5 and leaves it at 14.
  if (start == std::string::npos) start = line.size();
  size_t end = line.find_first_of(" \t", start);
  if (end == std::string::npos) end = line.size();
  *at = end;
  return line.substr(start, end - start);
}

}  // namespace

bool LoadModule(const char* name, const char* parameters) {
  std::string path = std::string("/lib/modules/") + name + ".ko";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  long result = syscall(SYS_finit_module, fd, parameters, 0);
  // close may overwrite errno, and LoadModuleStage's Fail prints it, so the load's own error is
  // kept across the close.
  int saved = errno;
  close(fd);
  errno = saved;
  return result == 0 || saved == EEXIST;
}

void LoadModuleStage(const char* stage, const char* added_module, const std::string& added_parameters) {
  const std::string list = ReadLabFile(UsbModuleList);
  int loaded = 0;
  bool added = false;
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find('\n', start);
    // ReadLabFile strips the trailing newlines, so the last line has none to find and ends at the
    // end of the text.
    if (end == std::string::npos) end = list.size();
    const std::string line = list.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t at = 0;
    if (NextWord(line, &at) != stage) continue;
    const std::string name = NextWord(line, &at);
    // Everything after the module's name is kept as one string, blanks between parameters
    // included, since the kernel splits it itself.
    size_t start_of_parameters = line.find_first_not_of(" \t", at);
    std::string parameters = start_of_parameters == std::string::npos ? "" : line.substr(start_of_parameters);
    if (added_module != nullptr && name == added_module) {
      // The added parameters go last, with a blank only where the list gave some: "a=1" and "b=2"
      // become "a=1 b=2", while "" and "b=2" become "b=2".
      parameters += (parameters.empty() ? "" : " ") + added_parameters;
      added = true;
    }
    if (!LoadModule(name.c_str(), parameters.c_str())) {
      Fail(("insmod " + name + " " + parameters).c_str());
    }
    ++loaded;
  }
  if (loaded == 0) {
    // No system call failed here, so errno is set by hand: Fail would otherwise print whatever
    // error an earlier call left.
    errno = ENOENT;
    Fail((std::string(UsbModuleList) + " names no module for the stage " + stage).c_str());
  }
  if (added_module != nullptr && !added) {
    errno = ENOENT;
    Fail((std::string(UsbModuleList) + " names no " + added_module + " for the stage " + stage).c_str());
  }
}
