// SPDX-License-Identifier: MIT
// Standard output. One implementation per platform (console-posix.cc,
// console-win32.cc), chosen by the build.
#ifndef PINPEEK_CONSOLE_H_
#define PINPEEK_CONSOLE_H_

#include <stddef.h>

// Writes the bytes as they are, in one call where the platform allows. A
// failed write is ignored: the exit status carries the result, not the text.
void WriteStandardOutput(const char* bytes, size_t length);

#endif  // PINPEEK_CONSOLE_H_
