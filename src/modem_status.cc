// SPDX-License-Identifier: MIT
// The POSIX TIOCM lines as the modem-status bits the tool reports.
#include "modem_status.h"

uint32_t ModemStatusFromPosixLines(int lines) {
  uint32_t status = 0;
  if (lines & PosixLineCts) status |= ModemCtsOn;
  if (lines & PosixLineDsr) status |= ModemDsrOn;
  if (lines & PosixLineRng) status |= ModemRingOn;
  if (lines & PosixLineCar) status |= ModemRlsdOn;
  return status;
}
