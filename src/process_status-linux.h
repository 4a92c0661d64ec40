// SPDX-License-Identifier: MIT
// What the Linux serial layer reads in /proc/self/status before it forks
// the helper of a drain-delay port's close: whether a seccomp filter is in
// force, whose answer to a fork may kill or trap the process. The text is
// read in pieces of any size (a caller in many groups makes it longer than
// any fixed buffer), so the field is found across a piece's end. Pure text
// work, so it builds and is tested on every host.
#ifndef PINPEEK_PROCESS_STATUS_LINUX_H_
#define PINPEEK_PROCESS_STATUS_LINUX_H_

#include <stddef.h>

// Room for one piece of /proc/self/status as the layer reads it: most
// texts whole, so that one read finds the field.
constexpr size_t ProcessStatusPieceCapacity = 4096;

// Where a scan of a status text stands in its "Seccomp:" field.
enum SeccompStage : unsigned char {
  SeccompFieldAhead,  // the field's name not (yet) read
  SeccompValueAhead,  // its name read (and the blanks after it): the value next
  SeccompValueZero,   // a 0 read: the line's end must follow
  SeccompModeNone,    // read whole: 0, no mode in force
  SeccompModeSet,     // any other value: 1 strict, 2 a filter, or one not known
};

// A scan of a /proc/PID/status text, piece by piece; zero-initialised at
// the text's start.
struct SeccompScan {
  SeccompStage stage;
  size_t matched;  // bytes of "\nSeccomp:" that end the text so far
};

// Scans the text's next `length` bytes. Returns whether the field has
// been read to its end (the rest of the text changes nothing).
bool ScanProcessStatus(SeccompScan* scan, const char* text, size_t length);

// Whether the text, scanned to its end, shows no seccomp mode in force:
// its "Seccomp:" field read whole and 0, or no such field in a text that
// ends with its last line (a kernel built without seccomp). A text that
// ends inside the field, or inside a line, or holds nothing, does not.
bool ScanShowsNoSeccomp(const SeccompScan& scan);

#endif  // PINPEEK_PROCESS_STATUS_LINUX_H_
