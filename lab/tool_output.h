// SPDX-License-Identifier: MIT
// The lines pinpeek writes, byte for byte, as every case expects them.
#ifndef PINPEEK_LAB_TOOL_OUTPUT_H_
#define PINPEEK_LAB_TOOL_OUTPUT_H_

#include <string>

inline std::string OpenFailedLine(const char* port_name) {
  return std::string("Kann Comport ") + port_name + " nicht \xF6" "ffnen\r\n";
}

inline std::string StatusReadFailedLine() { return "Fehler beim Modemstatus\r\n"; }

inline std::string ReportLine(const char* port_name, int state) {
  return std::string("CTS auf ") + port_name + " =" + static_cast<char>('0' + state) + "\r\n";
}

#endif  // PINPEEK_LAB_TOOL_OUTPUT_H_
