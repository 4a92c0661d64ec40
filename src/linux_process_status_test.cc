// SPDX-License-Identifier: MIT
// StatusShowsNoSeccomp on /proc/PID/status texts as kernels write them.
#include "linux_process_status.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StatusShowsNoSeccomp, ReadsTheSeccompField) {
  const std::string head = "Name:\tpinpeek\nUmask:\t0022\nState:\tR (running)\nNoNewPrivs:\t0\n";
  const std::string tail = "Speculation_Store_Bypass:\tthread vulnerable\nCpus_allowed:\tffff\n";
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
      {.label = "a kernel without seccomp", .text = head + tail, .no_seccomp = true},
      // A mode of more than one digit is not 0.
      {.label = "a mode 0N", .text = head + "Seccomp:\t02\n" + tail, .no_seccomp = false},
      // Cut in the field's value: not known to be 0.
      {.label = "cut after the field's name", .text = head + "Seccomp:\t", .no_seccomp = false},
      {.label = "cut after its 0", .text = head + "Seccomp:\t0", .no_seccomp = false},
      // Another field that ends in the same word is not it.
      {.label = "another field's name", .text = head + "NotSeccomp:\t2\n" + tail, .no_seccomp = true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusShowsNoSeccomp(c.text.data(), c.text.size()), c.no_seccomp) << c.label;
  }
}

}  // namespace
