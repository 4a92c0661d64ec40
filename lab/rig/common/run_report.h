// SPDX-License-Identifier: MIT
// A run of the program under test, told in the rig's report: which of the
// tool's endings it is, what is wrong with its ending, and the demo's
// verdict that shows it.
#ifndef PINPEEK_LAB_RUN_REPORT_H_
#define PINPEEK_LAB_RUN_REPORT_H_

#include <optional>
#include <string>

#include "common/process_runner.h"
#include "common/tool_output.h"

// How a run's ending is seen: by its line as the tool writes it, or with
// /n, or by its status alone (a script that keeps the lines to itself).
enum class EndingSeen { Line, Quiet, StatusAlone };

// The line a run of that ending writes for the port `com_name`, as seen.
std::string ExpectedLine(ToolEnding ending, const char* com_name, EndingSeen seen);

// Which of the tool's endings the run is: its status and exactly the line
// that ending writes, as seen; none where the run timed out or ended
// otherwise. Standard error is not looked at (RunProblem tells it).
std::optional<ToolEnding> EndingOf(const Run& run, const char* com_name, EndingSeen seen);

// What is wrong with a run's ending, its output or its standard error; ""
// when nothing is.
std::string RunProblem(const Run& run, int expected_status, const std::string& expected_output);

// A demo's verdict, named by what the rig did and what the run wrote and
// ended with, so that the demo shows it; its problem says what was expected
// where the run did not end so.
void ShowExpected(const char* rig_action, const char* command, const Run& run, int expected_status,
                  const std::string& expected_output);

#endif  // PINPEEK_LAB_RUN_REPORT_H_
