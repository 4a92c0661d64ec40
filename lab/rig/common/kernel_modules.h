// SPDX-License-Identifier: MIT
// Kernel modules the lab put into the guest (plain .ko files in
// /lib/modules of the initramfs), loaded by the rig.
#ifndef PINPEEK_LAB_KERNEL_MODULES_H_
#define PINPEEK_LAB_KERNEL_MODULES_H_

#include <string>

// The lab's list of the USB guest's modules: one a line, "STAGE MODULE
// [PARAMETERS]", in load order (lab/rig/chips/usb_modules.txt, which the lab orders
// for the guest's kernel: each module after the ones it depends on, the
// ones built into that kernel left out).
constexpr char UsbModuleList[] = "/lab/usb_modules";

// Loads one module with its parameters; false, with errno, when it fails.
// A module already loaded counts as loaded.
bool LoadModule(const char* name, const char* parameters);

// Loads, in the list's order, every module UsbModuleList names for `stage`;
// the rig ends when one fails, or when the list names none for it.
// `added_module` gets `added_parameters` after the list's own: a figure the
// rig derives (dummy_hcd's controller count, from its adapter registry).
void LoadModuleStage(const char* stage, const char* added_module = nullptr,
                     const std::string& added_parameters = "");

#endif  // PINPEEK_LAB_KERNEL_MODULES_H_
