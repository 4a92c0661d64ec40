// SPDX-License-Identifier: MIT
// A run of the program under test, told in the rig's report: what is wrong
// with its ending, and the demo's verdict that shows it.
#ifndef PINPEEK_LAB_RUN_REPORT_H_
#define PINPEEK_LAB_RUN_REPORT_H_

#include <string>

#include "common/process_runner.h"

// What is wrong with a run's ending, its output or its standard error; ""
// when nothing is.
std::string RunProblem(const Run& run, int expected_status, const std::string& expected_output);

// A demo's verdict, named by what the rig did and what the run wrote and
// ended with, so that the demo shows it; its problem says what was expected
// where the run did not end so.
void ShowExpected(const char* rig_action, const char* command, const Run& run, int expected_status,
                  const std::string& expected_output);

#endif  // PINPEEK_LAB_RUN_REPORT_H_
