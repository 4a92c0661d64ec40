// SPDX-License-Identifier: MIT
// The Win32 layer's OpenSerialPort under Wine, on a COM number the prefix
// maps to nothing: the open fails (255), whatever the standard handles
// are. With one of them INVALID_HANDLE_VALUE, a failed CreateFileA's
// answer is that same value, and it must not be taken for a port on a
// standard handle's value and moved.
#include "serial_port.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

TEST(OpenSerialPort, APortThatDoesNotOpenGivesNoPort) {
  const struct {
    const char* label;
    DWORD standard_handle;  // set to INVALID_HANDLE_VALUE for the open; 0: none
  } cases[] = {
      {.label = "standard handles as started", .standard_handle = 0},
      {.label = "standard output INVALID_HANDLE_VALUE", .standard_handle = STD_OUTPUT_HANDLE},
      {.label = "standard error INVALID_HANDLE_VALUE", .standard_handle = STD_ERROR_HANDLE},
  };
  for (const auto& c : cases) {
    const HANDLE saved = c.standard_handle != 0 ? GetStdHandle(c.standard_handle) : nullptr;
    if (c.standard_handle != 0) SetStdHandle(c.standard_handle, INVALID_HANDLE_VALUE);
    SerialPort port = {};
    const bool opened = OpenSerialPort("99", &port);
    if (c.standard_handle != 0) SetStdHandle(c.standard_handle, saved);
    EXPECT_FALSE(opened) << c.label << ": handle " << port.handle;
  }
}

}  // namespace
