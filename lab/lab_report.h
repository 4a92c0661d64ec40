// SPDX-License-Identifier: MIT
// The rig's report, one line each on standard output, which the lab reads
// from the guest's console:
//   LAB CASES n          how many verdicts follow, counted from the tables
//   LAB PASS name        a case the tool passed
//   LAB FAIL name: why   a case the tool failed
//   LAB NOTE text        what the kernel or QEMU did; never a verdict
//   LAB ERROR what       the rig itself could not go on
//   LAB RESULT p passed, f failed
// and, in the demo modes, DEMO lines.
#ifndef PINPEEK_LAB_REPORT_H_
#define PINPEEK_LAB_REPORT_H_

#include <cstddef>
#include <string>

#include "process_runner.h"

// A step the rig itself needs failed (errno says why): LAB ERROR, and the
// rig ends.
[[noreturn]] void Fail(const char* what);

// LAB CASES: the number of verdicts this mode gives.
void AnnounceCases(size_t count);

// One verdict: PASS when `problem` is empty, else FAIL with it.
void Report(const std::string& name, const std::string& problem, long elapsed_ms = -1);

// A LAB NOTE line (printf-style).
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// LAB RESULT; 0 when every announced case passed, else 1.
int Result();

// What is wrong with a run's ending, its output or its standard error; ""
// when nothing is.
std::string RunProblem(const Run& run, int expected_status, const std::string& expected_output);

// Bytes shown with everything unprintable as \xNN.
std::string Printable(const std::string& bytes);

// A DEMO line: what the rig did, and what the run wrote and ended with.
void Show(const char* rig_action, const char* command, const Run& run);

// Show, then whether the run ended as expected; a DEMO line says what was
// expected where it did not.
bool ShowExpected(const char* rig_action, const char* command, const Run& run, int expected_status,
                  const std::string& expected_output);

#endif  // PINPEEK_LAB_REPORT_H_
