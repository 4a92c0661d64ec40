// SPDX-License-Identifier: MIT
// Building a path in a buffer known to be large enough: the port names'
// device paths and the sysfs driver link.
#ifndef PINPEEK_TEXT_APPEND_H_
#define PINPEEK_TEXT_APPEND_H_

#include <stddef.h>

// Most decimal digits an unsigned of 32 bits has.
constexpr size_t LongestDecimal = 10;

// Copies the text without its NUL to `end`; returns the new end.
inline char* AppendText(char* end, const char* text) {
  while (*text != '\0') *end++ = *text++;
  return end;
}

// Writes the decimal digits of `number` at `end`; returns the new end.
inline char* AppendDecimal(char* end, unsigned number) {
  char digits[LongestDecimal];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (count != 0) *end++ = digits[--count];
  return end;
}

#endif  // PINPEEK_TEXT_APPEND_H_
