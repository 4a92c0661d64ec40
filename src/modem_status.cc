// SPDX-License-Identifier: MIT
// Linux's TIOCM lines as the modem-status bits the tool reports.
#include "modem_status.h"

uint32_t ModemStatusFromLinuxLines(int lines) {
  uint32_t status = 0;
  if (lines & LinuxLineCts) status |= ModemCtsOn;
  if (lines & LinuxLineDsr) status |= ModemDsrOn;
  if (lines & LinuxLineRng) status |= ModemRingOn;
  if (lines & LinuxLineCar) status |= ModemRlsdOn;
  return status;
}
