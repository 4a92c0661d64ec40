// SPDX-License-Identifier: MIT
// A run of the program under test, told in the rig's report: what is wrong
// with its ending, and the DEMO line that shows it.
#ifndef PINPEEK_LAB_RUN_REPORT_H_
#define PINPEEK_LAB_RUN_REPORT_H_

#include <string>

#include "common/process_runner.h"

// What is wrong with a run's ending, its output or its standard error; ""
// when nothing is.
std::string RunProblem(const Run& run, int expected_status, const std::string& expected_output);

// A DEMO line: what the rig did, and what the run wrote and ended with.
void Show(const char* rig_action, const char* command, const Run& run);

// Show, then whether the run ended as expected; a DEMO line says what was
// expected where it did not.
bool ShowExpected(const char* rig_action, const char* command, const Run& run, int expected_status,
                  const std::string& expected_output);

#endif  // PINPEEK_LAB_RUN_REPORT_H_
