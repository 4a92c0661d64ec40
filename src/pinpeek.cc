// SPDX-License-Identifier: MIT
#include "pinpeek.h"

#include <stdint.h>
#include <string.h>

#include "console.h"
#include "serial_port.h"

namespace {

// Texts are Windows-1252 on every platform: "\xF6" is the o with umlaut.
const char OpenFailedPrefix[] = "Kann Comport ";
const char OpenFailedSuffix[] = " nicht \xF6" "ffnen\r\n";
const char StatusReadFailedLine[] = "Fehler beim Modemstatus\r\n";
const char ReportPrefix[] = "CTS auf ";

// Room for the longest line: the open failure with the longest port name.
constexpr size_t LineCapacity = sizeof OpenFailedPrefix + PortNameCapacity + sizeof OpenFailedSuffix;

// Static, so a long line costs no stack and untouched pages cost nothing.
char line_buffer[LineCapacity];

size_t Append(size_t length, const char* text, size_t text_length) {
  memcpy(line_buffer + length, text, text_length);
  return length + text_length;
}

size_t Append(size_t length, const char* text) {
  return Append(length, text, strlen(text));
}

}  // namespace

int RunProbe(const ProbeSettings& settings) {
  SerialHandle port = 0;
  if (!OpenSerialPort(settings.PortName, &port)) {
    size_t length = Append(0, OpenFailedPrefix);
    length = Append(length, settings.PortName);
    length = Append(length, OpenFailedSuffix);
    WriteStandardOutput(line_buffer, length);
    return ExitOpenFailed;
  }

  uint32_t modem_status = 0;
  if (!ReadModemStatus(port, &modem_status)) {
    WriteStandardOutput(StatusReadFailedLine, sizeof StatusReadFailedLine - 1);
    return ExitStatusReadFailed;
  }

  int32_t LineState = (modem_status & ModemCtsOn) != 0 ? 1 : 0;

  if (settings.ShowReport) {
    const char state_digit[] = {static_cast<char>('0' + LineState), '\r', '\n'};
    size_t length = Append(0, ReportPrefix);
    length = Append(length, settings.PortName);
    length = Append(length, " =");
    length = Append(length, state_digit, sizeof state_digit);
    WriteStandardOutput(line_buffer, length);
  }
  return LineState;
}
