// SPDX-License-Identifier: MIT
// ScanProcessStatus and ScanShowsNoSeccomp on /proc/PID/status texts as
// kernels write them, whole and in pieces of every size. Each piece is
// copied into a buffer of its exact size, so that a read past a piece's
// end is the sanitized build's error.
#include "process_status-linux.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Scans `text` in pieces of `piece_size` bytes; whether it shows no mode.
bool ScannedInPieces(const std::string& text, size_t piece_size) {
  SeccompScan scan = {};
  for (size_t at = 0; at < text.size(); at += piece_size) {
    const size_t length = std::min(piece_size, text.size() - at);
    const std::unique_ptr<char[]> piece(new char[length]);
    text.copy(piece.get(), length, at);
    if (ScanProcessStatus(&scan, piece.get(), length)) break;
  }
  return ScanShowsNoSeccomp(scan);
}

TEST(ScanProcessStatus, ReadsTheSeccompFieldInPiecesOfEverySize) {
  const std::string head = "Name:\tpinpeek\nUmask:\t0022\nState:\tR (running)\nNoNewPrivs:\t0\n";
  const std::string tail = "Speculation_Store_Bypass:\tthread vulnerable\nCpus_allowed:\tffff\n";
  // The Groups line of a caller in 300 groups of 10-digit GIDs.
  std::string groups = "Groups:";
  for (int gid = 0; gid < 300; ++gid) groups += "\t" + std::to_string(4000000000U + gid);
  groups += "\n";
  const struct {
    const char* label;
    std::string text;
    bool no_seccomp;
  } cases[] = {
      {.label = "none", .text = head + "Seccomp:\t0\nSeccomp_filters:\t0\n" + tail, .no_seccomp = true},
      {.label = "a filter", .text = head + "Seccomp:\t2\nSeccomp_filters:\t1\n" + tail, .no_seccomp = false},
      {.label = "strict", .text = head + "Seccomp:\t1\n" + tail, .no_seccomp = false},
      {.label = "before 5.9: no filter count", .text = head + "Seccomp:\t0\n" + tail, .no_seccomp = true},
      {.label = "a filter, the last line", .text = head + "Seccomp:\t2\n", .no_seccomp = false},
      {.label = "none, the last line", .text = head + "Seccomp:\t0\n", .no_seccomp = true},
      {.label = "none, after 300 long groups", .text = head + groups + "Seccomp:\t0\n" + tail, .no_seccomp = true},
      {.label = "a filter, after 300 long groups", .text = head + groups + "Seccomp:\t2\n" + tail,
       .no_seccomp = false},
      {.label = "none, with no blank", .text = head + "Seccomp:0\n" + tail, .no_seccomp = true},
      {.label = "a filter, with no blank", .text = head + "Seccomp:2\n" + tail, .no_seccomp = false},
      {.label = "none, after blanks", .text = head + "Seccomp: \t 0\n" + tail, .no_seccomp = true},
      {.label = "a kernel without seccomp", .text = head + tail, .no_seccomp = true},
      {.label = "a kernel without seccomp, many groups", .text = head + groups + tail, .no_seccomp = true},
      // A mode of more than one digit is not 0, nor a value that is no number.
      {.label = "a mode 0N", .text = head + "Seccomp:\t02\n" + tail, .no_seccomp = false},
      {.label = "a mode 0 and more", .text = head + "Seccomp:\t0 \n" + tail, .no_seccomp = false},
      {.label = "no value", .text = head + "Seccomp:\t\n" + tail, .no_seccomp = false},
      // Cut at or in the field: not known to be 0.
      {.label = "cut at the field's start", .text = head + "Seccomp", .no_seccomp = false},
      {.label = "cut at the field's name", .text = head + "Seccomp:", .no_seccomp = false},
      {.label = "cut after the field's name", .text = head + "Seccomp:\t", .no_seccomp = false},
      {.label = "cut after its 0", .text = head + "Seccomp:\t0", .no_seccomp = false},
      // Cut inside a line before it, or nothing at all: not a whole text.
      {.label = "cut in the groups", .text = head + groups.substr(0, 2000), .no_seccomp = false},
      {.label = "nothing", .text = "", .no_seccomp = false},
      // Another field that ends in the same word is not it, nor one that
      // starts a line with part of its name.
      {.label = "another field's name", .text = head + "NotSeccomp:\t2\n" + tail, .no_seccomp = true},
      {.label = "a field's name cut short", .text = head + "Secc:\t2\nSeccomp:\t0\n" + tail, .no_seccomp = true},
      {.label = "a name twice", .text = head + "SeccSeccomp:\t2\nSeccomp:\t0\n" + tail, .no_seccomp = true},
      {.label = "a line of the name's start", .text = head + "Secc\nSeccomp:\t2\n" + tail, .no_seccomp = false},
  };
  for (const auto& c : cases) {
    for (size_t piece_size = 1; piece_size <= c.text.size() + 1; ++piece_size) {
      EXPECT_EQ(ScannedInPieces(c.text, piece_size), c.no_seccomp) << c.label << ", pieces of " << piece_size;
    }
  }
}

}  // namespace
