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

// Bytes shown with everything unprintable as \xNN.
std::string Printable(const std::string& bytes);

#endif  // PINPEEK_LAB_REPORT_H_
