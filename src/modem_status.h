// SPDX-License-Identifier: MIT
// The modem-status bits the tool reports, and the translation of the POSIX
// modem lines into them. Pure, so it builds and is tested on every host.
#ifndef PINPEEK_MODEM_STATUS_H_
#define PINPEEK_MODEM_STATUS_H_

#include <stdint.h>

// Modem-status bits as Win32 spells them (MS_CTS_ON, MS_DSR_ON, MS_RING_ON,
// MS_RLSD_ON); every platform layer reports in these values.
constexpr uint32_t ModemCtsOn = 0x0010;
constexpr uint32_t ModemDsrOn = 0x0020;
constexpr uint32_t ModemRingOn = 0x0040;
constexpr uint32_t ModemRlsdOn = 0x0080;

// The modem-line bits as TIOCMGET reports them (TIOCM_CTS, TIOCM_DSR,
// TIOCM_RNG, TIOCM_CAR): the same on Linux, on every architecture the tool
// is built for, and on the BSDs. The POSIX layer checks them against
// <sys/ioctl.h> (serial_port-posix.cc).
constexpr int PosixLineCts = 0x020;
constexpr int PosixLineCar = 0x040;
constexpr int PosixLineRng = 0x080;
constexpr int PosixLineDsr = 0x100;

// The modem-status bits of the input lines that TIOCMGET gave as `lines`.
// The output lines (DTR, RTS) and every other bit are left out.
uint32_t ModemStatusFromPosixLines(int lines);

#endif  // PINPEEK_MODEM_STATUS_H_
