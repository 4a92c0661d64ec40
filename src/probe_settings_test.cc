// SPDX-License-Identifier: MIT
// ParseCommandLine: a table of argument lists and the settings each gives.
#include "probe_settings.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr int Default = -1;  // PortName is the default, no argument

struct ParseCase {
  std::vector<const char*> arguments;
  int port_argument;  // index of the argument PortName is, or Default
  bool show_report;
};

// A failing row is named by its fields, not by its bytes.
void PrintTo(const ParseCase& c, std::ostream* out) {
  *out << "arguments {";
  for (size_t index = 0; index < c.arguments.size(); ++index) {
    *out << (index == 0 ? "" : ", ") << testing::PrintToString(std::string(c.arguments[index]));
  }
  *out << "}: port " << (c.port_argument == Default ? "the default" : "argument " + std::to_string(c.port_argument))
       << ", report " << (c.show_report ? "shown" : "not shown");
}

class ParseCommandLineTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLineTest, GivesSettings) {
  const ParseCase& c = GetParam();
  ProbeSettings settings = ParseCommandLine(static_cast<int>(c.arguments.size()), c.arguments.data());
  if (c.port_argument == Default) {
    EXPECT_STREQ(settings.PortName, "1");
  } else {
    // The argument itself, not a copy of it.
    EXPECT_EQ(settings.PortName, c.arguments[static_cast<size_t>(c.port_argument)]);
  }
  EXPECT_EQ(settings.ShowReport, c.show_report);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ParseCommandLineTest,
    testing::Values(
        ParseCase{{}, Default, true},
        ParseCase{{"3"}, 0, true},
        ParseCase{{"12"}, 0, true},
        ParseCase{{"3x"}, 0, true},
        ParseCase{{"9"}, 0, true},
        ParseCase{{"/n"}, Default, false},
        ParseCase{{"/N"}, Default, false},
        ParseCase{{"-n"}, Default, false},
        ParseCase{{"-N"}, Default, false},
        ParseCase{{"/nix"}, Default, false},
        ParseCase{{"-Nein"}, Default, false},
        ParseCase{{"/x"}, Default, true},
        ParseCase{{"-x"}, Default, true},
        ParseCase{{"/"}, Default, true},
        ParseCase{{"-"}, Default, true},
        ParseCase{{"/xn"}, Default, true},   // only the second character counts
        ParseCase{{"n"}, Default, true},     // a bare letter is no switch
        ParseCase{{"0"}, Default, true},
        ParseCase{{"07"}, Default, true},
        ParseCase{{"COM3"}, Default, true},
        ParseCase{{"x"}, Default, true},
        ParseCase{{""}, Default, true},
        ParseCase{{" 3"}, Default, true},    // no trimming
        ParseCase{{"/\xEE"}, Default, true}, // folding is ASCII only
        ParseCase{{"3", "/n"}, 0, false},
        ParseCase{{"/n", "3"}, 1, false},
        // The last port argument wins, whatever follows it.
        ParseCase{{"2", "5"}, 1, true},
        ParseCase{{"5", "2"}, 1, true},
        ParseCase{{"5", "0"}, 0, true},
        ParseCase{{"2", "/n", "7x", "x", "-"}, 2, false},
        ParseCase{{"9", "8", "7", "6", "COM5"}, 3, true},
        ParseCase{{"/n", "/x"}, Default, false},  // nothing turns the report back on
        ParseCase{{"4 a"}, 0, true},
        ParseCase{{"-3"}, Default, true},   // a switch, not a port
        ParseCase{{"-n3"}, Default, false}));

// Longer than any platform's limit on one argument (2 MiB on Linux with
// 64 KiB pages): still taken whole, and a later one still wins.
TEST(ParseCommandLine, TakesAnArgumentOfAnyLengthWhole) {
  const std::string long_argument(4 * 1024 * 1024 + 1, '7');
  const std::vector<std::vector<const char*>> argument_lists = {
      {long_argument.c_str()}, {"2", long_argument.c_str()}, {long_argument.c_str(), "/n"}};
  for (const auto& arguments : argument_lists) {
    ProbeSettings settings = ParseCommandLine(static_cast<int>(arguments.size()), arguments.data());
    EXPECT_EQ(settings.PortName, long_argument.c_str());
    EXPECT_EQ(std::string(settings.PortName), long_argument);
  }
  const char* then_short[] = {long_argument.c_str(), "3"};
  EXPECT_STREQ(ParseCommandLine(2, then_short).PortName, "3");
}

}  // namespace
