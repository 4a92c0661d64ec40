// SPDX-License-Identifier: MIT
// The rig's LAB lines: verdicts, notes, the count and the result, and how a
// run's problem is put into words.
#include "lab_report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Turns finished runs into printed verdicts and keeps the tally behind the rig's exit status.
// RunProblem describes a run's first mismatch, or gives an empty string; Report counts an empty
// problem as a pass, and Result weighs the counts against what AnnounceCases added up. Show and
// ShowExpected print demo lines and leave the tally alone.
size_t announced = 0;
size_t passed = 0;
size_t failed = 0;

}  // namespace

void Fail(const char* what) {
  std::printf("LAB ERROR %s: %s\n", what, std::strerror(errno));
  // _exit does not flush stdio buffers, so without this the line could be lost.
  std::fflush(stdout);
  _exit(2);
}

void AnnounceCases(size_t count) {
  announced += count;
  std::printf("LAB CASES %zu\n", count);
  std::fflush(stdout);
}

void Report(const std::string& name, const std::string& problem, long elapsed_ms) {
  if (problem.empty()) {
    ++passed;
    // A time of 0 ms is still printed; only a negative one, the default, means not measured.
    if (elapsed_ms >= 0) {
      std::printf("LAB PASS %s (%ld ms)\n", name.c_str(), elapsed_ms);
    } else {
      std::printf("LAB PASS %s\n", name.c_str());
    }
  } else {
    ++failed;
    std::printf("LAB FAIL %s: %s\n", name.c_str(), problem.c_str());
  }
  std::fflush(stdout);
}

void Note(const char* format, ...) {
  std::fputs("LAB NOTE ", stdout);
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

int Result() {
  std::printf("LAB RESULT %zu passed, %zu failed\n", passed, failed);
  std::fflush(stdout);
  // Cases that never reported count against the run: 15 announced, 14 passed and 0 failed gives 1.
  return failed == 0 && passed == announced ? 0 : 1;
}

std::string Printable(const std::string& bytes) {
  std::string shown;
  for (unsigned char c : bytes) {
    // The backslash is escaped too, as \x5C, so a shown \xF6 can only mean the byte 0xF6.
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

std::string RunProblem(const Run& run, int expected_status, const std::string& expected_output) {
  char text[160];
  // Tested before the status, since a killed run's -1 would otherwise hide the timeout as a plain
  // status mismatch.
  if (run.timed_out_ms != 0) {
    std::snprintf(text, sizeof text, "did not end within %d s", run.timed_out_ms / 1000);
    return text;
  }
  if (run.status != expected_status) {
    std::snprintf(text, sizeof text, "exit status %d, expected %d", run.status, expected_status);
    return text;
  }
  if (run.output != expected_output) {
    return "output \"" + Printable(run.output) + "\", expected \"" + Printable(expected_output) + "\"";
  }
  if (!run.errors.empty()) return "standard error \"" + Printable(run.errors) + "\"";
  return "";
}

void Show(const char* rig_action, const char* command, const Run& run) {
  // Trims a copy, so ShowExpected can still compare the line ends in run.output.
  std::string line = run.output;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::printf("DEMO rig: %-12s  %s: \"%s\"  exit status %d\n", rig_action, command, line.c_str(), run.status);
  std::fflush(stdout);
}

bool ShowExpected(const char* rig_action, const char* command, const Run& run, int expected_status,
                  const std::string& expected_output) {
  Show(rig_action, command, run);
  std::string problem = RunProblem(run, expected_status, expected_output);
  if (problem.empty()) return true;
  std::printf("DEMO   not as expected: %s\n", problem.c_str());
  std::fflush(stdout);
  return false;
}
