// SPDX-License-Identifier: MIT
// The rig's modes, one per target and purpose; rig_main.cc dispatches to
// them by name. Each returns the rig's exit status.
#ifndef PINPEEK_LAB_RIG_MODES_H_
#define PINPEEK_LAB_RIG_MODES_H_

int UartTest();   // uart-test   the 8250 cases (uart_cases.cc)
int UartDemo();   // uart-demo   RTS raised and dropped while pinpeek reports CTS
int WineTest();   // wine-test   the 8250 cases and Wine's own, for pinpeek.exe (wine_cases.cc)
int WineDemo();   // wine-demo   the demo, with pinpeek.exe under Wine
int UsbTest();    // usb-test    the cases on USB adapters (usb_cases.cc)
int UsbFigures(); // usb-figures run times and the PL2303's first read, as notes
int UsbDemo();    // usb-demo    the demo, on an FTDI adapter

#endif  // PINPEEK_LAB_RIG_MODES_H_
