// SPDX-License-Identifier: MIT
// The rig's hand on a guest UART: its settings and its modem lines. In the
// 8250 driver's loopback mode the UART ties its outputs to its inputs: RTS
// drives CTS, DTR drives DSR, OUT1 drives RI, OUT2 drives CD, and every byte
// sent comes back.
#ifndef PINPEEK_LAB_UART_CONTROL_H_
#define PINPEEK_LAB_UART_CONTROL_H_

#include <termios.h>

// Modem-control bits glibc does not name.
constexpr int ModemOut1 = 0x2000;
constexpr int ModemOut2 = 0x4000;
constexpr int ModemLoop = 0x8000;

// The guest's second UART (ttyS1, COM2), never the host's.
constexpr char LoopbackPortPath[] = "/dev/ttyS1";

// Opens the loopback port for the rig, reset and flushed.
int OpenLoopbackPort();

// The loopback port as the rig's own controlling terminal, open to every
// user: Wine's server would otherwise take it on its first open, and the
// kernel would hang it up when the server exits.
int OpenLoopbackPortAsControllingTerminal();

// Raw, CLOCAL, output speed 0: no open of the port then raises DTR and RTS.
void SetRawAtSpeedZero(int port);

// Puts the port in a known state: raw at speed 0, loopback on, every output
// line low.
void ResetPort(int port);

void RaiseLines(int port, int lines);
void DropLines(int port, int lines);
void SetLocalMode(int port, bool local);
int ModemLines(int port);

bool SameSettings(const termios& a, const termios& b);

#endif  // PINPEEK_LAB_UART_CONTROL_H_
