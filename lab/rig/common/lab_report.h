// SPDX-License-Identifier: MIT
// The rig's report, in TAP as the kernel's kselftest writes it, one line
// each on standard output, which the lab reads from the guest's console:
// "TAP version 13" first, then "ok N name", "not ok N name" (the reason in
// a "# " note before it) or "ok N name # SKIP reason", "# " notes of what
// the kernel or QEMU did, and the plan "1..N" at the end, N the verdicts the
// mode's tables announced (a mode learns some counts only as it runs).
// "Bail out! what" when the rig cannot go on.
#ifndef PINPEEK_LAB_REPORT_H_
#define PINPEEK_LAB_REPORT_H_

#include <cstddef>
#include <string>

// The first line, before a mode runs.
void StartReport();

// "Bail out!" (printf-style): the rig, or a gadget of its, cannot go on;
// the lab fails the run. The caller ends.
void BailOut(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A step the rig itself needs failed (errno says why): BailOut, and the rig
// ends.
[[noreturn]] void Fail(const char* what);

// Adds `count` to the verdicts this mode gives, which the plan states.
void AnnounceCases(size_t count);

// One verdict: ok when `problem` is empty, else not ok with it.
void Report(const std::string& name, const std::string& problem, long elapsed_ms = -1);

// A verdict that could not be reached, and why: ok, with a SKIP directive.
void Skip(const std::string& name, const std::string& reason);

// A "# " note (printf-style): what the kernel or QEMU did, or what a demo
// shows; never a verdict.
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The plan and the totals; 0 when every announced case came and none failed,
// else 1.
int Result();

// Bytes shown with everything unprintable as \xNN.
std::string Printable(const std::string& bytes);

#endif  // PINPEEK_LAB_REPORT_H_
