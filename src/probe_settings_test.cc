// SPDX-License-Identifier: MIT
#include "probe_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ParseCase {
  std::vector<const char*> arguments;
  const char* port_name;
  bool show_report;
};

class ParseCommandLineTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLineTest, GivesSettings) {
  const ParseCase& c = GetParam();
  static ProbeSettings settings;  // static: too large for a comfortable stack frame
  settings = ParseCommandLine(static_cast<int>(c.arguments.size()), c.arguments.data());
  EXPECT_EQ(std::string(settings.PortName), c.port_name);
  EXPECT_EQ(settings.ShowReport, c.show_report);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ParseCommandLineTest,
    testing::Values(
        ParseCase{{}, "COM1:", true},
        ParseCase{{"3"}, "COM3:", true},
        ParseCase{{"12"}, "COM12:", true},
        ParseCase{{"3x"}, "COM3x:", true},
        ParseCase{{"9"}, "COM9:", true},
        ParseCase{{"/n"}, "COM1:", false},
        ParseCase{{"/N"}, "COM1:", false},
        ParseCase{{"-n"}, "COM1:", false},
        ParseCase{{"-N"}, "COM1:", false},
        ParseCase{{"/nix"}, "COM1:", false},
        ParseCase{{"-Nein"}, "COM1:", false},
        ParseCase{{"/x"}, "COM1:", true},
        ParseCase{{"-x"}, "COM1:", true},
        ParseCase{{"/"}, "COM1:", true},
        ParseCase{{"-"}, "COM1:", true},
        ParseCase{{"/xn"}, "COM1:", true},   // only the second character counts
        ParseCase{{"n"}, "COM1:", true},     // a bare letter is no switch
        ParseCase{{"0"}, "COM1:", true},
        ParseCase{{"07"}, "COM1:", true},
        ParseCase{{"COM3"}, "COM1:", true},
        ParseCase{{"x"}, "COM1:", true},
        ParseCase{{""}, "COM1:", true},
        ParseCase{{" 3"}, "COM1:", true},    // no trimming
        ParseCase{{"/\xEE"}, "COM1:", true}, // folding is ASCII only
        ParseCase{{"3", "/n"}, "COM3:", false},
        ParseCase{{"/n", "3"}, "COM3:", false},
        ParseCase{{"2", "5"}, "COM5:", true},
        ParseCase{{"5", "0"}, "COM5:", true},
        ParseCase{{"/n", "/x"}, "COM1:", false},  // nothing turns the report back on
        ParseCase{{"4 a"}, "COM4 a:", true},
        ParseCase{{"-3"}, "COM1:", true},   // a switch, not a port
        ParseCase{{"-n3"}, "COM1:", false}));

TEST(ParseCommandLine, TakesTheLongestArgumentWhole) {
  std::string argument(MaxArgumentLength, '7');
  const char* arguments[] = {argument.c_str()};
  static ProbeSettings settings;
  settings = ParseCommandLine(1, arguments);
  EXPECT_EQ(std::string(settings.PortName), "COM" + argument + ":");
}

TEST(ParseCommandLine, PassesOverAnArgumentNoPlatformCanDeliver) {
  std::string argument(MaxArgumentLength + 1, '7');
  const char* arguments[] = {"2", argument.c_str()};
  static ProbeSettings settings;
  settings = ParseCommandLine(2, arguments);
  EXPECT_EQ(std::string(settings.PortName), "COM2:");
}

}  // namespace
