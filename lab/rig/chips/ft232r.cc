// SPDX-License-Identifier: MIT
// An FTDI FT232R (0403:6001, release 6.00, as ftdi_sio tells the chips
// apart); what it shares with the other FTDI chips is in ftdi_chips.cc.
#include "chips/ftdi_chips.h"

// The gadget and its case table, both named in the adapter registry
// (chips/registry.cc).
extern const UsbAdapter Ft232rAdapter = FtdiAdapter("ft232r", "0x6001", "0x0600", "FT232R USB UART");
std::vector<AdapterCase> Ft232rCases() { return FtdiCases(); }
