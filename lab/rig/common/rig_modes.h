// SPDX-License-Identifier: MIT
// The rig's modes, one per target and purpose; rig_main.cc's Modes[] gives
// each its name. Each returns the rig's exit status.
#ifndef PINPEEK_LAB_RIG_MODES_H_
#define PINPEEK_LAB_RIG_MODES_H_

int UartTest();   // the 8250 cases (uart_cases.cc)
int UartDemo();   // RTS raised and dropped while pinpeek reports CTS
int WineTest();   // the 8250 cases and Wine's own, for pinpeek.exe (wine_cases.cc)
int WineDemo();   // the demo, with pinpeek.exe under Wine
int UsbTest();    // the cases on USB adapters (usb_test_mode.cc)
int UsbFigures(); // run times and a first read after a change, as notes (usb_figures_mode.cc)
int UsbDemo();    // the demo, on the registry's demo adapter (usb_demo_mode.cc)
int UartContention();  // many callers on the 8250 (contention.cc)
int UsbFaults();       // a few unplug instants per adapter, many callers on one (usb_fault_modes.cc)
int UsbFaultsSoak();   // every unplug instant, many callers on one

#endif  // PINPEEK_LAB_RIG_MODES_H_
