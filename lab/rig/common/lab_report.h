// SPDX-License-Identifier: MIT
// The rig's report, one line each on standard output, which the lab reads
// from the guest's console.
#ifndef PINPEEK_LAB_REPORT_H_
#define PINPEEK_LAB_REPORT_H_

#include <cstddef>
#include <string>

// Every kind of line that crosses the guest boundary, here alone: the rig
// prints its own through the functions below; guest_init.sh prints the
// guest's; lab.py reads them. `rig --list-line-kinds` prints this table, and
// the quick test lab_line_kinds_agree holds the lab's kinds (line_kinds.py)
// and guest_init.sh's lines against it.
inline constexpr char LabBooted[] = "LAB BOOTED";
inline constexpr char LabCases[] = "LAB CASES";
inline constexpr char LabPass[] = "LAB PASS";
inline constexpr char LabFail[] = "LAB FAIL";
inline constexpr char LabNote[] = "LAB NOTE";
inline constexpr char LabError[] = "LAB ERROR";
inline constexpr char LabResult[] = "LAB RESULT";
inline constexpr char LabExit[] = "LAB EXIT";
inline constexpr char LabDemo[] = "DEMO";

struct LabLineKind {
  const char* prefix;
  const char* printed_by;  // "rig", "guest_init.sh", or both
  const char* says;
};

inline constexpr LabLineKind LabLineKinds[] = {
    {.prefix = LabBooted, .printed_by = "guest_init.sh", .says = "the guest is up; the rig starts"},
    {.prefix = LabCases, .printed_by = "rig", .says = "n: how many verdicts follow, counted from the tables"},
    {.prefix = LabPass, .printed_by = "rig", .says = "name: a case the tool passed"},
    {.prefix = LabFail, .printed_by = "rig", .says = "name: why: a case the tool failed"},
    {.prefix = LabNote, .printed_by = "rig guest_init.sh", .says = "text: what the kernel or QEMU did; never a verdict"},
    {.prefix = LabError, .printed_by = "rig guest_init.sh", .says = "what: the rig or the guest's /init could not go on"},
    {.prefix = LabResult, .printed_by = "rig", .says = "p passed, f failed"},
    {.prefix = LabDemo, .printed_by = "rig", .says = "in the demo modes: what the rig did, and what the run showed"},
    {.prefix = LabExit, .printed_by = "guest_init.sh", .says = "status: the rig's exit status; the guest powers off"},
};

// A step the rig itself needs failed (errno says why): LAB ERROR, and the
// rig ends.
[[noreturn]] void Fail(const char* what);

// LAB CASES: the number of verdicts this mode gives.
void AnnounceCases(size_t count);

// One verdict: PASS when `problem` is empty, else FAIL with it.
void Report(const std::string& name, const std::string& problem, long elapsed_ms = -1);

// A LAB NOTE line (printf-style).
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A DEMO line (printf-style).
void Demo(const char* format, ...) __attribute__((format(printf, 1, 2)));

// LAB RESULT; 0 when every announced case passed, else 1.
int Result();

// Bytes shown with everything unprintable as \xNN.
std::string Printable(const std::string& bytes);

#endif  // PINPEEK_LAB_REPORT_H_
