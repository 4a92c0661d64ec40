// SPDX-License-Identifier: MIT
// The lab's endings (common/tool_output.h, which the build makes from the
// table harness/pinpeek_harness/endings.txt) for one port, printed for the
// test output_lines_agree: one row per ending, its name, status, whether /n
// drops its line, and the line's bytes in hex.
// Usage: lab_output_lines COM_NAME (as the tool shows it, "COM2:")
#include <stdio.h>

#include <string>

#include "common/tool_output.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: lab_output_lines COM_NAME\n");
    return 2;
  }
  for (const ToolEndingRow& row : ToolEndingRows) {
    printf("%s %d %s", row.name, row.status, row.quiet_drops ? "dropped" : "kept");
    for (unsigned char byte : EndingLine(row.ending, argv[1])) printf(" %02x", byte);
    printf("\n");
  }
  return 0;
}
