// SPDX-License-Identifier: MIT
// What the Linux serial layer reads in /proc/self/status before it forks
// the helper of a drain-delay port's close: whether a seccomp filter is in
// force, whose answer to a fork may kill or trap the process. Pure text
// work, so it builds and is tested on every host.
#ifndef PINPEEK_LINUX_PROCESS_STATUS_H_
#define PINPEEK_LINUX_PROCESS_STATUS_H_

#include <stddef.h>

// Room for /proc/self/status as the layer reads it; a text that fills it
// all may have been cut short before its Seccomp line.
constexpr size_t ProcessStatusCapacity = 4096;

// Whether the /proc/PID/status text `text` (`length` bytes, read to its end)
// shows no seccomp mode in force: its "Seccomp:" field is 0 (none; 1 is
// strict, 2 a filter), or it has none (a kernel built without seccomp).
bool StatusShowsNoSeccomp(const char* text, size_t length);

#endif  // PINPEEK_LINUX_PROCESS_STATUS_H_
