// SPDX-License-Identifier: MIT
// The lines pinpeek writes, byte for byte, as every case expects them. A
// line names its port as the tool shows it, `com_name` ("COM2:"). The test
// output_lines_agree holds them to the tool's own bytes.
#ifndef PINPEEK_LAB_TOOL_OUTPUT_H_
#define PINPEEK_LAB_TOOL_OUTPUT_H_

#include <string>

inline std::string OpenFailedLine(const char* com_name) {
  return std::string("Kann Comport ") + com_name + " nicht \xF6" "ffnen\r\n";
}

inline std::string StatusReadFailedLine() { return "Fehler beim Modemstatus\r\n"; }

inline std::string ReportLine(const char* com_name, int state) {
  return std::string("CTS auf ") + com_name + " =" + static_cast<char>('0' + state) + "\r\n";
}

#endif  // PINPEEK_LAB_TOOL_OUTPUT_H_
