// SPDX-License-Identifier: MIT
// The unplug at every instant of a run: each registered adapter and the
// CDC-ACM device pulled off its bus (its controller's soft disconnect) at
// instants that the gadget or the rig reaches on purpose, each run judged,
// the device plugged back and read once more.
#ifndef PINPEEK_LAB_USB_UNPLUG_H_
#define PINPEEK_LAB_USB_UNPLUG_H_

#include <vector>

#include "usb/usb_case_engine.h"

// How many instants: the CI test's few per adapter, or the soak's sweep.
enum class Sweep { Few, Every };

// Runs the instants on every adapter and on cdc_acm; each instant is one
// verdict (announced adapter by adapter), and each target's figures a note.
void RunUnplugInstants(std::vector<Adapter>* adapters, Sweep sweep);

#endif  // PINPEEK_LAB_USB_UNPLUG_H_
