// SPDX-License-Identifier: MIT
// RunProbe against a fake serial layer and a captured standard output: the
// status, the line, and the order of the run's steps.
#include "pinpeek.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "console.h"
#include "serial_port.h"

namespace {

// Runs the real ParseCommandLine and RunProbe over fake definitions of the four serial and console
// functions, so no device or console is touched. A test resets `fake`, sets how the open and the
// read are to end, and runs the probe. The fake functions log their calls and texts into the same
// `fake`, which the test then compares with the sequence and the line it expects. Since the tests
// share that state, a run has to begin with a fresh FakePlatform.
struct FakePlatform {
  bool open_succeeds = true;
  bool status_read_succeeds = true;
  uint32_t modem_status = 0;
  std::vector<std::string> opened_names;
  std::vector<std::string> calls;   // "open", "read", "close", "write", in the run's order
  std::vector<std::string> writes;  // one entry per write call
};

// Global because the functions that use it have fixed signatures, with no parameter through which
// a test could hand them its state.
FakePlatform fake;

// Neither value is zero, so the read and the close can tell the port the open filled in from the
// zeroed SerialPort that RunProbe starts with.
const intptr_t FakeHandle = 42;
const uint32_t FakeClosePlan = 7;

}  // namespace

// This and the next three functions stand outside the unnamed namespace because RunProbe's calls
// must link to them; a second definition of one in the same program would break the link.
bool OpenSerialPort(const char* port_name, SerialPort* port) {
  fake.calls.push_back("open");
  fake.opened_names.push_back(port_name);
  // The call and the name are logged before this return, so a failed open still shows in the
  // record, and `*port` stays as the caller left it.
  if (!fake.open_succeeds) return false;
  *port = SerialPort{FakeHandle, FakeClosePlan};
  return true;
}

bool ReadModemStatus(const SerialPort& port, uint32_t* modem_status) {
  EXPECT_EQ(port.handle, FakeHandle);
  EXPECT_EQ(port.close_plan, FakeClosePlan) << "the read is given the open's port";
  fake.calls.push_back("read");
  if (!fake.status_read_succeeds) return false;
  *modem_status = fake.modem_status;
  return true;
}

void CloseSerialPort(const SerialPort& port) {
  EXPECT_EQ(port.handle, FakeHandle);
  EXPECT_EQ(port.close_plan, FakeClosePlan) << "the close is given the open's port";
  fake.calls.push_back("close");
}

void WriteStandardOutput(const OutputPiece* pieces, size_t count) {
  EXPECT_LE(count, MaxOutputPieces);
  fake.calls.push_back("write");
  std::string line;
  // A piece is bytes with a length and need not end in NUL, hence append with both. Joining the
  // pieces gives one entry per call, so a line sent in two calls would show up as two entries.
  for (size_t index = 0; index < count; ++index) line.append(pieces[index].bytes, pieces[index].length);
  fake.writes.push_back(line);
}

namespace {

// The order matters: PrintTo uses the value as an index into its `outcomes` texts.
enum class Outcome { Clear, Asserted, StatusReadFails, OpenFails };

// Clear and Asserted set up the fake alike; only `modem_status` decides which the run sees, and
// the two names serve to describe a failing row.
struct RunCase {
  std::vector<const char*> arguments;
  Outcome outcome;
  uint32_t modem_status;
  int expected_status;
  const char* expected_output;  // nullptr: nothing written
  const char* expected_open_name;
};

// A failing row is named by its fields, not by its bytes.
void PrintTo(const RunCase& c, std::ostream* out) {
  static const char* const outcomes[] = {"CTS clear", "CTS asserted", "status read fails", "open fails"};
  *out << "arguments {";
  for (size_t index = 0; index < c.arguments.size(); ++index) {
    *out << (index == 0 ? "" : ", ") << testing::PrintToString(std::string(c.arguments[index]));
  }
  *out << "}, " << outcomes[static_cast<int>(c.outcome)] << ", modem status 0x" << std::hex << c.modem_status
       << std::dec << ": status " << c.expected_status << ", "
       << (c.expected_output != nullptr ? testing::PrintToString(std::string(c.expected_output)) : "nothing written");
}

class RunProbeTest : public testing::TestWithParam<RunCase> {};

TEST_P(RunProbeTest, ReportsAndReturnsTheStatus) {
  const RunCase& c = GetParam();
  // Without this the calls and writes of an earlier row, run in the same process, would be counted
  // again.
  fake = FakePlatform();
  fake.open_succeeds = c.outcome != Outcome::OpenFails;
  fake.status_read_succeeds = c.outcome != Outcome::StatusReadFails;
  fake.modem_status = c.modem_status;

  // PortName points at one of the row's own strings, which outlive the settings. With no arguments
  // data() may be null, but a count of 0 means it is not read.
  ProbeSettings settings = ParseCommandLine(static_cast<int>(c.arguments.size()), c.arguments.data());
  int status = RunProbe(settings);

  EXPECT_EQ(status, c.expected_status);
  // ASSERT rather than EXPECT, as the next line indexes the first entry.
  ASSERT_EQ(fake.opened_names.size(), 1u);
  EXPECT_EQ(fake.opened_names[0], c.expected_open_name);
  // The port is given up after its one read, failed or not, and before
  // anything is written; an open that failed leaves nothing to read or close.
  std::vector<std::string> calls = {"open"};
  if (c.outcome != Outcome::OpenFails) calls.insert(calls.end(), {"read", "close"});
  if (c.expected_output != nullptr) calls.push_back("write");
  EXPECT_EQ(fake.calls, calls);
  if (c.expected_output == nullptr) {
    EXPECT_TRUE(fake.writes.empty());
  } else {
    ASSERT_EQ(fake.writes.size(), 1u) << "each line goes out in one write";
    EXPECT_EQ(fake.writes[0], c.expected_output);
  }
}

const uint32_t Cts = ModemCtsOn;
// These bits make 0xE0: every reported line but CTS is on, and the status must still be 0.
const uint32_t AllButCts = ModemDsrOn | ModemRingOn | ModemRlsdOn;

// In {"5", "x", "12", "0"} the 12 replaces the 5, while "x" and "0" match no rule. The "-n" and
// "/N" rows show that the switch silences the report but not the error lines. "\xF6" is a literal
// of its own because a hex escape would otherwise take in the two f's after it.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RunProbeTest,
    testing::Values(
        RunCase{{}, Outcome::Asserted, Cts, 1, "CTS auf COM1: =1\r\n", "1"},
        RunCase{{"2"}, Outcome::Asserted, Cts, 1, "CTS auf COM2: =1\r\n", "2"},
        RunCase{{"2"}, Outcome::Clear, 0, 0, "CTS auf COM2: =0\r\n", "2"},
        RunCase{{"2", "/n"}, Outcome::Asserted, Cts, 1, nullptr, "2"},
        RunCase{{"/n"}, Outcome::Clear, 0, 0, nullptr, "1"},
        RunCase{{"7"}, Outcome::Clear, AllButCts, 0, "CTS auf COM7: =0\r\n", "7"},
        RunCase{{"7"}, Outcome::Asserted, 0xFFFFFFFF, 1, "CTS auf COM7: =1\r\n", "7"},
        RunCase{{"7"}, Outcome::Clear, ~Cts, 0, "CTS auf COM7: =0\r\n", "7"},
        RunCase{{"2", "5"}, Outcome::Asserted, Cts, 1, "CTS auf COM5: =1\r\n", "5"},
        RunCase{{"5", "x", "12", "0"}, Outcome::Clear, 0, 0, "CTS auf COM12: =0\r\n", "12"},
        RunCase{{"12"}, Outcome::OpenFails, 0, 255, "Kann Comport COM12: nicht \xF6" "ffnen\r\n", "12"},
        RunCase{{"-n", "12"}, Outcome::OpenFails, 0, 255, "Kann Comport COM12: nicht \xF6" "ffnen\r\n", "12"},
        RunCase{{"2", "3x"}, Outcome::OpenFails, 0, 255, "Kann Comport COM3x: nicht \xF6" "ffnen\r\n", "3x"},
        RunCase{{"4 a"}, Outcome::OpenFails, 0, 255, "Kann Comport COM4 a: nicht \xF6" "ffnen\r\n", "4 a"},
        RunCase{{"2"}, Outcome::StatusReadFails, 0, 254, "Fehler beim Modemstatus\r\n", "2"},
        RunCase{{"/N", "2"}, Outcome::StatusReadFails, 0, 254, "Fehler beim Modemstatus\r\n", "2"}));

// Longer than any platform's limit on one argument (2 MiB on Linux with
// 64 KiB pages): the open gets it, and each line names it whole, in one write.
TEST(RunProbe, NamesAPortOfAnyLengthWhole) {
  // The leading 3 makes it a port argument, and it must win over the "2" given before it.
  const std::string argument = "3" + std::string(4 * 1024 * 1024, '9');
  const struct {
    Outcome outcome;
    int expected_status;
    std::string expected_output;
  } cases[] = {
      {Outcome::OpenFails, ExitOpenFailed, "Kann Comport COM" + argument + ": nicht \xF6" "ffnen\r\n"},
      {Outcome::Asserted, ExitAsserted, "CTS auf COM" + argument + ": =1\r\n"},
  };
  for (const auto& c : cases) {
    fake = FakePlatform();
    fake.open_succeeds = c.outcome != Outcome::OpenFails;
    fake.modem_status = Cts;
    const char* arguments[] = {"2", argument.c_str()};
    EXPECT_EQ(RunProbe(ParseCommandLine(2, arguments)), c.expected_status);
    ASSERT_EQ(fake.opened_names.size(), 1u);
    // A plain comparison, because EXPECT_EQ would print both strings of 4 MiB when they differ.
    EXPECT_TRUE(fake.opened_names[0] == argument) << "the open got another name";
    ASSERT_EQ(fake.writes.size(), 1u) << "each line goes out in one write";
    EXPECT_TRUE(fake.writes[0] == c.expected_output) << "the line differs";
  }
}

}  // namespace
