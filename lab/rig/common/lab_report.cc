// SPDX-License-Identifier: MIT
// The rig's LAB lines: verdicts, notes, the count and the result, and how a
// run's problem is put into words.
#include "common/lab_report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

size_t announced = 0;
size_t passed = 0;
size_t failed = 0;

}  // namespace

void Fail(const char* what) {
  std::printf("%s %s: %s\n", LabError, what, std::strerror(errno));
  std::fflush(stdout);
  _exit(2);
}

void AnnounceCases(size_t count) {
  announced += count;
  std::printf("%s %zu\n", LabCases, count);
  std::fflush(stdout);
}

void Report(const std::string& name, const std::string& problem, long elapsed_ms) {
  if (problem.empty()) {
    ++passed;
    if (elapsed_ms >= 0) {
      std::printf("%s %s (%ld ms)\n", LabPass, name.c_str(), elapsed_ms);
    } else {
      std::printf("%s %s\n", LabPass, name.c_str());
    }
  } else {
    ++failed;
    std::printf("%s %s: %s\n", LabFail, name.c_str(), problem.c_str());
  }
  std::fflush(stdout);
}

namespace {

void PrintLine(const char* prefix, const char* format, va_list arguments) {
  std::printf("%s ", prefix);
  std::vprintf(format, arguments);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

}  // namespace

void Note(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  PrintLine(LabNote, format, arguments);
  va_end(arguments);
}

void Demo(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  PrintLine(LabDemo, format, arguments);
  va_end(arguments);
}

int Result() {
  std::printf("%s %zu passed, %zu failed\n", LabResult, passed, failed);
  std::fflush(stdout);
  return failed == 0 && passed == announced ? 0 : 1;
}

std::string Printable(const std::string& bytes) {
  std::string shown;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      shown += escape;
    }
  }
  return shown;
}
