// SPDX-License-Identifier: MIT
// The Seccomp field of a /proc/PID/status text, found one byte at a time,
// so that a piece may end anywhere in it.
#include "process_status-linux.h"

namespace {

constexpr char SeccompField[] = "\nSeccomp:";
constexpr size_t SeccompFieldLength = sizeof SeccompField - 1;

}  // namespace

bool ScanProcessStatus(SeccompScan* scan, const char* text, size_t length) {
  for (size_t at = 0; at < length && scan->stage < SeccompModeNone; ++at) {
    const char byte = text[at];
    if (scan->stage == SeccompFieldAhead) {
      // The name's only newline is its first byte: a mismatch starts again
      // there or at nothing.
      if (byte == SeccompField[scan->matched]) {
        if (++scan->matched == SeccompFieldLength) scan->stage = SeccompValueAhead;
      } else {
        scan->matched = byte == '\n' ? 1 : 0;
      }
    } else if (scan->stage == SeccompValueAhead) {
      if (byte != '\t' && byte != ' ') scan->stage = byte == '0' ? SeccompValueZero : SeccompModeSet;
    } else {
      scan->stage = byte == '\n' ? SeccompModeNone : SeccompModeSet;
    }
  }
  return scan->stage >= SeccompModeNone;
}

bool ScanShowsNoSeccomp(const SeccompScan& scan) {
  // With no field seen, `matched` is 1 just after a newline.
  return scan.stage == SeccompModeNone || (scan.stage == SeccompFieldAhead && scan.matched == 1);
}
