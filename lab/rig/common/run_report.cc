// SPDX-License-Identifier: MIT
// A run of the program under test told in the report: its ending, its
// problem, and the demo's verdict that shows it.
#include "common/run_report.h"

#include <cstdio>

#include "common/lab_report.h"

// Compares a finished run with what the tool should have given. EndingOf searches the table of
// endings, with ExpectedLine supplying each row's text, while RunProblem holds the run to one
// status and output, and ShowExpected reports its answer.
std::string ExpectedLine(ToolEnding ending, const char* com_name, EndingSeen seen) {
  if (seen == EndingSeen::StatusAlone || (seen == EndingSeen::Quiet && RowOf(ending).quiet_drops)) return "";
  return EndingLine(ending, com_name);
}

std::optional<ToolEnding> EndingOf(const Run& run, const char* com_name, EndingSeen seen) {
  if (run.timed_out_ms != 0) return std::nullopt;
  for (const ToolEndingRow& row : ToolEndingRows) {
    // Status and output must both match, and the first fitting row wins; under StatusAlone the
    // expected text is "", so a run that wrote anything matches none.
    if (run.status == row.status && run.output == ExpectedLine(row.ending, com_name, seen)) return row.ending;
  }
  return std::nullopt;
}

std::string RunProblem(const Run& run, int expected_status, const std::string& expected_output) {
  char text[160];
  // Tested first because FinishProgram leaves a timed-out run's status at -1, which would
  // otherwise be told as a wrong exit status.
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

void ShowExpected(const char* rig_action, const char* command, const Run& run, int expected_status,
                  const std::string& expected_output) {
  // Line ends are stripped from this copy only; RunProblem still compares the run's exact bytes.
  std::string line = run.output;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  char shown[256];
  std::snprintf(shown, sizeof shown, "rig: %-12s  %s: \"%s\"  exit status %d", rig_action, command,
                Printable(line).c_str(), run.status);
  Report(shown, RunProblem(run, expected_status, expected_output));
}
