// SPDX-License-Identifier: MIT
// The files the lab put beside the rig in the guest's /lab: the module list,
// the Wine prefix's path and owner.
#ifndef PINPEEK_LAB_LAB_FILES_H_
#define PINPEEK_LAB_LAB_FILES_H_

#include <string>

// The whole file without its trailing newlines; a file that cannot be read
// ends the rig with "Bail out!".
std::string ReadLabFile(const char* path);

#endif  // PINPEEK_LAB_LAB_FILES_H_
