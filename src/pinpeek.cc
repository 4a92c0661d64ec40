// SPDX-License-Identifier: MIT
// RunProbe: the one run (open, read, close, write, exit status) and its lines,
// each written from its pieces in one call.
#include "pinpeek.h"

#include <stdint.h>
#include <string.h>

#include "console.h"
#include "serial_port.h"

namespace {

// Texts are Windows-1252 on every platform: "\xF6" is the o with umlaut. Each
// line is its texts around the port name, which stands between "COM" and ":".
const char OpenFailedHead[] = "Kann Comport COM";
const char OpenFailedTail[] = ": nicht \xF6" "ffnen\r\n";
const char StatusReadFailedLine[] = "Fehler beim Modemstatus\r\n";
const char ReportHead[] = "CTS auf COM";
const char ReportTailClear[] = ": =0\r\n";
const char ReportTailAsserted[] = ": =1\r\n";

template <size_t Size>
OutputPiece Text(const char (&text)[Size]) {
  return OutputPiece{text, Size - 1};
}

OutputPiece Name(const char* port_name) {
  return OutputPiece{port_name, strlen(port_name)};
}

template <size_t Count>
void WriteLine(const OutputPiece (&line)[Count]) {
  static_assert(Count <= MaxOutputPieces, "a line has at most MaxOutputPieces pieces");
  WriteStandardOutput(line, Count);
}

}  // namespace

int RunProbe(const ProbeSettings& settings) {
  SerialPort port = {};
  if (!OpenSerialPort(settings.PortName, &port)) {
    const OutputPiece line[] = {Text(OpenFailedHead), Name(settings.PortName), Text(OpenFailedTail)};
    WriteLine(line);
    return ExitOpenFailed;
  }

  uint32_t modem_status = 0;
  const bool status_read = ReadModemStatus(port, &modem_status);
  // Before anything is written, whatever the read gave: the port is not
  // needed again.
  CloseSerialPort(port);
  if (!status_read) {
    const OutputPiece line[] = {Text(StatusReadFailedLine)};
    WriteLine(line);
    return ExitStatusReadFailed;
  }

  int32_t LineState = (modem_status & ModemCtsOn) != 0 ? 1 : 0;

  if (settings.ShowReport) {
    const OutputPiece line[] = {Text(ReportHead), Name(settings.PortName),
                                LineState != 0 ? Text(ReportTailAsserted) : Text(ReportTailClear)};
    WriteLine(line);
  }
  return LineState;
}
