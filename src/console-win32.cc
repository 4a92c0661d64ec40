// SPDX-License-Identifier: MIT
// Standard output on Windows: one WriteFile per line, a failed write left
// alone, so that the exit status stays the run's.
#include <windows.h>
#include <string.h>

#include "console.h"

namespace {

// A line holds its texts and one argument. Windows limits a whole command
// line to 32767 UTF-16 units, and the ANSI argument list made from it holds
// at most 3 bytes per unit (UTF-8 as the ANSI code page; 2 in the double-byte
// code pages), so no argument can be longer than this buffer allows. The
// buffer is zero-filled .bss: it costs the executable no bytes.
constexpr size_t LongestArgument = 3 * 32767;
constexpr size_t LineTextRoom = 64;
char line[LongestArgument + LineTextRoom];

}  // namespace

void WriteStandardOutput(const OutputPiece* pieces, size_t count) {
  // WriteFile has no gather form for a console, so the pieces are joined.
  size_t length = 0;
  for (size_t index = 0; index < count; ++index) {
    size_t piece_length = pieces[index].length;
    if (piece_length > sizeof line - length) piece_length = sizeof line - length;  // cannot happen
    memcpy(line + length, pieces[index].bytes, piece_length);
    length += piece_length;
  }
  // WriteFile passes the bytes as stored: no conversion to the console's
  // code page, so the text stays Windows-1252 as on every platform.
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(output, line, static_cast<DWORD>(length), &written, nullptr);
}
