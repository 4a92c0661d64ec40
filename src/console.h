// SPDX-License-Identifier: MIT
// Standard output. One implementation per platform (console-posix.cc,
// console-win32.cc), chosen by the build.
#ifndef PINPEEK_CONSOLE_H_
#define PINPEEK_CONSOLE_H_

#include <stddef.h>

// One stretch of a line: the line is written from its pieces, so that a port
// name of any length goes out as the platform handed it over.
struct OutputPiece {
  const char* bytes;
  size_t length;
};

// Most pieces a line is made of.
constexpr size_t MaxOutputPieces = 3;

// Writes the line made of `count` pieces (at most MaxOutputPieces), their
// bytes as they are, in one call. A failed write is ignored: the exit status
// carries the result, not the text.
void WriteStandardOutput(const OutputPiece* pieces, size_t count);

#endif  // PINPEEK_CONSOLE_H_
