// SPDX-License-Identifier: MIT
// The rows of cases that every USB adapter's table shares.
#include "gadget/usb_case_table.h"

// Asserted is expected exactly where `lines` contains Cts, whatever the other lines do: Dsr | Ri |
// Cd expects Clear, so taking another line for CTS fails a row. The two quiet rows put the flag on
// either side of the port and spell it differently.
std::vector<AdapterCase> HeldAndFirstOpenerCases() {
  // In table order the first-opener rows set CTS on, off, off, on, so the last one expects the
  // reading to come back after a clear one.
  return {
      {.name = "cts_asserted", .lines = Cts, .opener = Opener::Rig, .expect = Expect::Asserted},
      {.name = "cts_clear", .lines = 0, .opener = Opener::Rig, .expect = Expect::Clear},
      {.name = "dsr_ri_cd_without_cts", .lines = Dsr | Ri | Cd, .opener = Opener::Rig, .expect = Expect::Clear},
      {.name = "all_lines_asserted", .lines = Cts | Dsr | Ri | Cd, .opener = Opener::Rig, .expect = Expect::Asserted},
      {.name = "dsr_without_cts", .lines = Dsr, .opener = Opener::Rig, .expect = Expect::Clear},
      {.name = "quiet_before_port_asserted", .lines = Cts, .opener = Opener::Rig, .arguments = {"/n", "@"},
       .expect = Expect::Asserted, .quiet = true},
      {.name = "quiet_after_port_clear", .lines = 0, .opener = Opener::Rig, .arguments = {"@", "-N"},
       .expect = Expect::Clear, .quiet = true},
      {.name = "first_opener_cts_asserted", .lines = Cts, .opener = Opener::First9600, .expect = Expect::Asserted},
      {.name = "first_opener_cts_clear", .lines = 0, .opener = Opener::First9600, .expect = Expect::Clear},
      {.name = "first_opener_dsr_ri_cd_without_cts", .lines = Dsr | Ri | Cd, .opener = Opener::First9600,
       .expect = Expect::Clear},
      {.name = "first_opener_cts_asserted_again", .lines = Cts, .opener = Opener::First9600,
       .expect = Expect::Asserted},
  };
}

// Each row's reading differs from its neighbour's, so a state left over from the row before would
// show as a mismatch.
std::vector<AdapterCase> SpeedZeroFirstOpenerCases() {
  return {
      {.name = "first_opener_at_speed_0_cts_asserted", .lines = Cts, .opener = Opener::FirstB0,
       .expect = Expect::Asserted},
      {.name = "first_opener_at_speed_0_cts_clear", .lines = 0, .opener = Opener::FirstB0, .expect = Expect::Clear},
      {.name = "first_opener_at_speed_0_cts_asserted_again", .lines = Cts, .opener = Opener::FirstB0,
       .expect = Expect::Asserted},
  };
}

// CTS stays raised in these rows, so a run that got a reading despite the stall would look like
// Asserted, not StatusFailed.
std::vector<AdapterCase> StalledStatusCases() {
  return {
      {.name = "status_stalled", .lines = Cts, .status_mode = StatusMode::Stall, .opener = Opener::Rig,
       .expect = Expect::StatusFailed},
      {.name = "status_stalled_quiet", .lines = Cts, .status_mode = StatusMode::Stall, .opener = Opener::Rig,
       .arguments = {"@", "/n"}, .expect = Expect::StatusFailed, .quiet = true},
      {.name = "first_opener_status_stalled", .lines = Cts, .status_mode = StatusMode::Stall,
       .opener = Opener::First9600, .expect = Expect::StatusFailed},
  };
}

std::vector<AdapterCase> UnplugCases() {
  return {{.name = "unplugged_before_the_run", .lines = Cts, .opener = Opener::Unplugged,
           .expect = Expect::OpenFailed}};
}

// Works on its own copy and loosens just the two definite readings: cts_clear then accepts 0 or 1,
// while status_stalled still expects StatusFailed.
std::vector<AdapterCase> ReadingDriverDecides(std::vector<AdapterCase> cases) {
  for (AdapterCase& c : cases) {
    if (c.expect == Expect::Asserted || c.expect == Expect::Clear) c.expect = Expect::EitherReading;
  }
  return cases;
}

// Rows are copied, since an initializer_list's elements are const, and duplicates stay: the held,
// speed 0 and unplug parts give 11 + 3 + 1 = 15 rows.
std::vector<AdapterCase> Join(std::initializer_list<std::vector<AdapterCase>> parts) {
  std::vector<AdapterCase> table;
  for (const std::vector<AdapterCase>& part : parts) table.insert(table.end(), part.begin(), part.end());
  return table;
}
