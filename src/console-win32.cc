// SPDX-License-Identifier: MIT
#include <windows.h>

#include "console.h"

void WriteStandardOutput(const char* bytes, size_t length) {
  // WriteFile passes the bytes as stored: no conversion to the console's
  // code page, so the text stays Windows-1252 as on every platform.
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(output, bytes, static_cast<DWORD>(length), &written, nullptr);
}
