// SPDX-License-Identifier: MIT
// The rig's TAP lines: verdicts, notes, the plan, and how a run's problem is
// put into words.
#include "common/lab_report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The three verdict counts together number the TAP lines; announced is kept apart so that Result
// can tell a missing verdict from a complete run. A forked child counts in its own copies.
size_t announced = 0;
size_t passed = 0;
size_t failed = 0;
size_t skipped = 0;

// A name or reason on one TAP line: a '#' would start a directive.
std::string OnOneLine(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    if (c == '#' || c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

void StartReport() {
  std::printf("TAP version 13\n");
  std::fflush(stdout);
}

void BailOut(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::fputs("Bail out! ", stdout);
  std::vprintf(format, arguments);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  va_end(arguments);
}

void Fail(const char* what) {
  // strerror reads errno before BailOut writes anything, so its output cannot change the error
  // shown. BailOut also flushes, which _exit does not do for stdio.
  BailOut("%s: %s", what, std::strerror(errno));
  _exit(2);
}

void AnnounceCases(size_t count) { announced += count; }

void Report(const std::string& name, const std::string& problem, long elapsed_ms) {
  // Taken before this verdict is counted, hence the 1; Skip counts first and needs none. After two
  // passes and one skip, the next verdict is number 4.
  const size_t number = passed + failed + skipped + 1;
  if (problem.empty()) {
    ++passed;
    // Zero is a measured time and is printed as "(0 ms)"; only a negative value, as the default
    // -1, leaves the time out.
    if (elapsed_ms >= 0) {
      std::printf("ok %zu %s (%ld ms)\n", number, OnOneLine(name).c_str(), elapsed_ms);
    } else {
      std::printf("ok %zu %s\n", number, OnOneLine(name).c_str());
    }
  } else {
    ++failed;
    std::printf("# %s: %s\nnot ok %zu %s\n", name.c_str(), problem.c_str(), number, OnOneLine(name).c_str());
  }
  std::fflush(stdout);
}

void Skip(const std::string& name, const std::string& reason) {
  ++skipped;
  std::printf("ok %zu %s # SKIP %s\n", passed + failed + skipped, OnOneLine(name).c_str(),
              OnOneLine(reason).c_str());
  std::fflush(stdout);
}

void Note(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::fputs("# ", stdout);
  std::vprintf(format, arguments);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  va_end(arguments);
}

int Result() {
  std::printf("1..%zu\n# Totals: pass:%zu fail:%zu skip:%zu\n", announced, passed, failed, skipped);
  std::fflush(stdout);
  // Skips count as given verdicts. With 4 announced, 3 passed and 1 skipped return 0; one verdict
  // too few or too many returns 1 even when none failed.
  return failed == 0 && passed + skipped == announced ? 0 : 1;
}

std::string Printable(const std::string& bytes) {
  std::string shown;
  // Unsigned, so that a byte such as 0xF6 prints as \xF6 and not as a sign-extended FFFFFFF6. A
  // backslash is escaped too, as \x5C, so text that looks like an escape stays distinct from a
  // real one.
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
