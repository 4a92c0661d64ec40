// SPDX-License-Identifier: MIT
// The adapter registry: every serial chip the lab makes, with its case
// table and what the figures and the demo do with it. The test, the figures
// and the demo go through it and name no chip.
#ifndef PINPEEK_LAB_USB_REGISTRY_H_
#define PINPEEK_LAB_USB_REGISTRY_H_

#include <span>
#include <vector>

#include "gadget/usb_adapter.h"
#include "gadget/usb_case_table.h"

struct RegisteredAdapter {
  const UsbAdapter* chip;
  std::vector<AdapterCase> (*cases)();
  // The figures: whose first read after a change made while the port was
  // closed is measured, and whose run time the others' is held against.
  bool first_read_measured = false;
  bool run_time_reference = false;
  bool shown_in_demo = false;  // the adapter whose CTS the USB demo toggles
  bool contended = false;      // the adapter many callers read at once (usb-faults)
};

extern const std::span<const RegisteredAdapter> AdapterRegistry;

#endif  // PINPEEK_LAB_USB_REGISTRY_H_
