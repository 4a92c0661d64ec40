// SPDX-License-Identifier: MIT
// What a row of a USB adapter's case table says, and the rows that every
// chip's table shares. Each chip's table sits beside its gadget
// (chips/ft232r.cc and the like); the case engine (usb_case_engine.cc) runs
// it. Each case asserts what pinpeek controls: its status and exact bytes,
// nothing sent to the adapter, no setting changed.
#ifndef PINPEEK_LAB_USB_CASE_TABLE_H_
#define PINPEEK_LAB_USB_CASE_TABLE_H_

#include <sys/ioctl.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "gadget/usb_adapter.h"

// How the port stands when pinpeek runs.
enum class Opener {
  Rig,        // the rig holds it open at speed 0: pinpeek's open and close are not the first and last
  First9600,  // closed, saved at 9600 with HUPCL: pinpeek is its only opener
  FirstB0,    // closed, saved at speed 0
  Unplugged,  // the host dropped the adapter before the run
};

// How the run must end. Where the driver, not the tool, decides which
// reading or which failure a run meets, the case accepts either, each with
// its exact line, and notes which it was.
enum class Expect {
  Clear,
  Asserted,
  OpenFailed,
  StatusFailed,
  EitherReading,  // 0 or 1, the line agreeing: the driver may give a stale state
  EitherFailure,  // 254 or 255, each with its line: the driver fails the read or the open
};

// A row names its fields (designated initializers); `opener` and `expect`
// have no default, so that a row without them draws a warning.
struct AdapterCase {
  const char* name;
  int lines = 0;                                // the lines the chip reports (TIOCM_*)
  StatusMode status_mode = StatusMode::Answer;  // how the chip meets the status request during the run
  Opener opener;
  std::vector<std::string> arguments = {"@"};  // "@" stands for the adapter's COM number
  Expect expect;
  bool quiet = false;  // /n: nothing written
};

constexpr int Cts = TIOCM_CTS, Dsr = TIOCM_DSR, Ri = TIOCM_RNG, Cd = TIOCM_CAR;

// The cases every chip shares, first with the port held by the rig and then
// with pinpeek its only opener; each table adds the cases at speed 0 and
// how its chip meets a status request that fails, and ends with the unplug.
std::vector<AdapterCase> HeldAndFirstOpenerCases();

// Saved at speed 0, the open raises no line: no control request of the open
// gives a chip's packet time to arrive.
std::vector<AdapterCase> SpeedZeroFirstOpenerCases();

// A chip asked on every TIOCMGET: a stalled request fails the read at once.
std::vector<AdapterCase> StalledStatusCases();

// The last case of every table: the adapter unplugged before the run.
std::vector<AdapterCase> UnplugCases();

// The same cases where the driver decides which reading the run gets.
std::vector<AdapterCase> ReadingDriverDecides(std::vector<AdapterCase> cases);

// One table out of its parts, in order.
std::vector<AdapterCase> Join(std::initializer_list<std::vector<AdapterCase>> parts);

#endif  // PINPEEK_LAB_USB_CASE_TABLE_H_
