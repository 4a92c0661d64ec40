// SPDX-License-Identifier: MIT
// Kernel modules the lab put into the guest (plain .ko files in
// /lib/modules of the initramfs), loaded by the rig.
#ifndef PINPEEK_LAB_KERNEL_MODULES_H_
#define PINPEEK_LAB_KERNEL_MODULES_H_

#include <utility>
#include <vector>

// Loads one module with its parameters; false, with errno, when it fails.
// A module already loaded counts as loaded.
bool LoadModule(const char* name, const char* parameters);

// Loads each (name, parameters) in order; the rig ends when one fails.
void LoadModules(const std::vector<std::pair<const char*, const char*>>& modules);

#endif  // PINPEEK_LAB_KERNEL_MODULES_H_
