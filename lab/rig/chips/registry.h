// SPDX-License-Identifier: MIT
// The adapter registry: every serial chip the lab makes, with its case
// table and the roles it plays beyond its cases. The test, the figures, the
// demo and the faults go through it and name no chip; `rig --list-adapters`
// prints it for the host side (bench/usb_figures.py, the lab's checks).
#ifndef PINPEEK_LAB_CHIPS_REGISTRY_H_
#define PINPEEK_LAB_CHIPS_REGISTRY_H_

#include <span>
#include <string>
#include <vector>

#include "gadget/usb_adapter.h"
#include "gadget/usb_case_table.h"

// What a mode beyond the cases does with an adapter; each role is one
// adapter's (AdapterInRole, usb/usb_case_engine.h, finds it).
enum AdapterRole : unsigned {
  FirstReadMeasured = 1 << 0,  // figures: its first read after a change made while closed is measured
  RunTimeReference = 1 << 1,   // figures: the run time the measured adapter's is held against
  ShownInDemo = 1 << 2,        // the adapter whose CTS the USB demo toggles
  Contended = 1 << 3,          // the adapter many callers read at once (usb-faults)
};

struct AdapterRoleName {
  AdapterRole role;
  const char* name;
};

inline constexpr AdapterRoleName AdapterRoleNames[] = {
    {FirstReadMeasured, "first_read_measured"},
    {RunTimeReference, "run_time_reference"},
    {ShownInDemo, "shown_in_demo"},
    {Contended, "contended"},
};

struct RegisteredAdapter {
  const UsbAdapter* chip;
  std::vector<AdapterCase> (*cases)();
  unsigned roles = 0;  // AdapterRole bits
};

extern const std::span<const RegisteredAdapter> AdapterRegistry;

// The chip as its maker writes it: "FT232R" for "ft232r".
std::string ChipModel(const UsbAdapter& chip);

// The registry's line for one adapter, its words key=value:
// "name=pl2303 model=PL2303 driver=pl2303 module=pl2303 roles=first_read_measured,contended"
// (roles=- for none). `rig --list-adapters` prints one per adapter, and the
// usb-figures mode notes them, so that its record names what it measured.
std::string AdapterLine(const RegisteredAdapter& adapter);

#endif  // PINPEEK_LAB_CHIPS_REGISTRY_H_
