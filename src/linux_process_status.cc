// SPDX-License-Identifier: MIT
// The Seccomp field of a /proc/PID/status text.
#include "linux_process_status.h"

#include <string.h>

namespace {

// Searches a status text for its Seccomp line, newline first so that a longer field name cannot
// match.
constexpr char SeccompField[] = "\nSeccomp:";
constexpr size_t SeccompFieldLength = sizeof SeccompField - 1;

}  // namespace

bool StatusShowsNoSeccomp(const char* text, size_t length) {
  for (size_t at = 0; at + SeccompFieldLength <= length; ++at) {
    if (memcmp(text + at, SeccompField, SeccompFieldLength) != 0) continue;
    size_t value = at + SeccompFieldLength;
    while (value < length && (text[value] == '\t' || text[value] == ' ')) ++value;
    // The newline proves the value whole: "02" or a text cut after "0" gives false.
    return value + 1 < length && text[value] == '0' && text[value + 1] == '\n';
  }
  return true;
}
