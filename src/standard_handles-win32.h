// SPDX-License-Identifier: MIT
// The Win32 serial layer's move of a port's handle off the standard
// handles' values, in a file of its own so that the unit tests reach it
// under Wine, where no parent can hand such a value over.
#ifndef PINPEEK_STANDARD_HANDLES_WIN32_H_
#define PINPEEK_STANDARD_HANDLES_WIN32_H_

#include <windows.h>

// A parent may hand over a standard output or error handle that is not
// valid here; the port must not be used under that same value, or the
// report line would be written to the port. Returns `port` where it is
// neither, else a duplicate with the same access and `port` closed, or
// INVALID_HANDLE_VALUE (and `port` closed) where the duplicate fails.
HANDLE AvoidStandardHandles(HANDLE port);

#endif  // PINPEEK_STANDARD_HANDLES_WIN32_H_
