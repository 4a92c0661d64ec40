// SPDX-License-Identifier: MIT
// The lab's expected lines (lab/rig/common/tool_output.h) for one port, printed for
// the test output_lines_agree: one line per kind, its name and its bytes in
// hex. Usage: lab_output_lines COM_NAME (as the tool shows it, "COM2:")
#include <stdio.h>

#include <string>

#include "common/tool_output.h"

namespace {

void Print(const char* kind, const std::string& line) {
  printf("%s", kind);
  for (unsigned char byte : line) printf(" %02x", byte);
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: lab_output_lines COM_NAME\n");
    return 2;
  }
  Print("report_clear", ReportLine(argv[1], 0));
  Print("report_asserted", ReportLine(argv[1], 1));
  Print("open_failed", OpenFailedLine(argv[1]));
  Print("status_read_failed", StatusReadFailedLine());
  return 0;
}
