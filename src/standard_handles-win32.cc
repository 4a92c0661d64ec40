// SPDX-License-Identifier: MIT
// The port's handle moved off the standard handles' values (Win32).
#include "standard_handles-win32.h"

HANDLE AvoidStandardHandles(HANDLE port) {
  if (port != GetStdHandle(STD_OUTPUT_HANDLE) && port != GetStdHandle(STD_ERROR_HANDLE)) return port;
  HANDLE process = GetCurrentProcess();
  HANDLE moved = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(process, port, process, &moved, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    moved = INVALID_HANDLE_VALUE;
  }
  CloseHandle(port);
  return moved;
}
