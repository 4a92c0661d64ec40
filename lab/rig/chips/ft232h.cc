// SPDX-License-Identifier: MIT
// An FTDI FT232H (0403:6014, release 9.00, as ftdi_sio tells the chips
// apart): the lab's second adapter on ftdi_sio, which drives it as it
// drives the FT232R (ftdi_chips.cc).
#include "chips/ftdi_chips.h"

// The gadget and its case table, both named in the adapter registry
// (chips/registry.cc).
extern const UsbAdapter Ft232hAdapter = FtdiAdapter("ft232h", "0x6014", "0x0900", "Single RS232-HS");
std::vector<AdapterCase> Ft232hCases() { return FtdiCases(); }
