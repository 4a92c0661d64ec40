// SPDX-License-Identifier: MIT
// The Win32 layer's OpenSerialPort under Wine. On a COM number the prefix
// maps to nothing, the open fails (255), whatever the standard handles
// are: with one of them INVALID_HANDLE_VALUE, a failed CreateFileA's
// answer is that same value, and it must not be taken for a port on a
// standard handle's value and moved. And where the port opens on a
// standard handle's value and its move off it fails, the open fails too,
// so that the run ends 255, not with a status read of a closed handle
// (254).
#include "serial_port.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

// The seam: the layer calls kernel32 through its import table, whose
// entries for CreateFileA and DuplicateHandle are the test's own below.
// Each calls kernel32's own unless a case asks otherwise.
HANDLE port_stand_in = INVALID_HANDLE_VALUE;  // what CreateFileA gives, where set
bool duplicate_fails = false;

template <typename Function>
Function Kernel32(const char* name) {
  const FARPROC found = GetProcAddress(GetModuleHandleA("kernel32.dll"), name);
  return reinterpret_cast<Function>(reinterpret_cast<void*>(found));  // NOLINT
}

HANDLE WINAPI SeamCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE template_file) {
  if (port_stand_in != INVALID_HANDLE_VALUE) return port_stand_in;
  return Kernel32<decltype(&CreateFileA)>("CreateFileA")(name, access, share, security, disposition, flags,
                                                        template_file);
}

BOOL WINAPI SeamDuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target,
                                DWORD access, BOOL inherit, DWORD options) {
  if (duplicate_fails) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return Kernel32<decltype(&DuplicateHandle)>("DuplicateHandle")(source_process, source, target_process, target,
                                                                access, inherit, options);
}

}  // namespace

extern "C" {
// The import table's entries, by their linker names (32-bit stdcall).
decltype(&CreateFileA) create_file_entry __asm__("__imp__CreateFileA@28") = SeamCreateFileA;
decltype(&DuplicateHandle) duplicate_handle_entry __asm__("__imp__DuplicateHandle@28") = SeamDuplicateHandle;
}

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

TEST(OpenSerialPort, APortWhoseMoveFailsGivesNoPort) {
  // The "port" is a scratch file whose handle is also standard output's.
  char folder[MAX_PATH], name[MAX_PATH];
  ASSERT_NE(GetTempPathA(sizeof folder, folder), 0U);
  ASSERT_NE(GetTempFileNameA(folder, "pp", 0, name), 0U);
  const HANDLE scratch = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(scratch, INVALID_HANDLE_VALUE);
  const struct {
    const char* label;
    bool duplicate_fails;
    bool opened;
  } cases[] = {
      {.label = "the move works", .duplicate_fails = false, .opened = true},
      {.label = "DuplicateHandle fails", .duplicate_fails = true, .opened = false},
  };
  for (const auto& c : cases) {
    HANDLE stand_in = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), scratch, GetCurrentProcess(), &stand_in, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, stand_in);
    port_stand_in = stand_in;
    duplicate_fails = c.duplicate_fails;
    SerialPort port = {};
    const bool opened = OpenSerialPort("5", &port);
    duplicate_fails = false;
    port_stand_in = INVALID_HANDLE_VALUE;
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    EXPECT_EQ(opened, c.opened) << c.label;
    if (opened) {
      EXPECT_NE(reinterpret_cast<HANDLE>(port.handle), stand_in) << c.label << ": not moved";  // NOLINT
      CloseHandle(reinterpret_cast<HANDLE>(port.handle));  // NOLINT
    }
  }
  CloseHandle(scratch);
}

}  // namespace
