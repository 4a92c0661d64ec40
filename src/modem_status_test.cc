// SPDX-License-Identifier: MIT
// ModemStatusFromPosixLines: a table of TIOCM lines and the bits each gives.
#include "modem_status.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

// The TIOCM bits written out here as Linux defines them
// (asm-generic/termios.h), not taken from the code under test.
constexpr int Le = 0x001, Dtr = 0x002, Rts = 0x004, St = 0x008, Sr = 0x010, Cts = 0x020,
              Car = 0x040, Rng = 0x080, Dsr = 0x100, Out1 = 0x2000, Out2 = 0x4000, Loop = 0x8000;

// And Win32's MS_ bits.
constexpr uint32_t MsCtsOn = 0x0010, MsDsrOn = 0x0020, MsRingOn = 0x0040, MsRlsdOn = 0x0080;

struct LinesCase {
  int lines;
  uint32_t modem_status;
};

// A failing row is named by its fields, not by its bytes.
void PrintTo(const LinesCase& c, std::ostream* out) {
  *out << "lines 0x" << std::hex << c.lines << ": modem status 0x" << c.modem_status << std::dec;
}

class ModemStatusFromPosixLinesTest : public testing::TestWithParam<LinesCase> {};

TEST_P(ModemStatusFromPosixLinesTest, ReportsEachInputLineAsItsOwnBit) {
  const LinesCase& c = GetParam();
  EXPECT_EQ(ModemStatusFromPosixLines(c.lines), c.modem_status) << "lines 0x" << std::hex << c.lines;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModemStatusFromPosixLinesTest,
    testing::Values(
        LinesCase{0, 0},
        LinesCase{Cts, MsCtsOn},
        LinesCase{Dsr, MsDsrOn},
        LinesCase{Rng, MsRingOn},
        LinesCase{Car, MsRlsdOn},
        LinesCase{Cts | Dsr | Rng | Car, MsCtsOn | MsDsrOn | MsRingOn | MsRlsdOn},
        LinesCase{Dsr | Rng | Car, MsDsrOn | MsRingOn | MsRlsdOn},  // all but CTS
        LinesCase{Cts | Dtr | Rts, MsCtsOn},
        // The tool's own output lines and the other bits are no input.
        LinesCase{Le | Dtr | Rts | St | Sr | Out1 | Out2 | Loop, 0},
        LinesCase{~(Cts | Dsr | Rng | Car), 0},
        LinesCase{~0, MsCtsOn | MsDsrOn | MsRingOn | MsRlsdOn}));

}  // namespace
