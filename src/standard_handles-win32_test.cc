// SPDX-License-Identifier: MIT
// AvoidStandardHandles under Wine: a handle that has a standard handle's
// value is moved, with its access, and closed; a failed move gives no
// handle; any other handle is kept. The standard handle is set here
// (SetStdHandle), since Wine's C runtime clears an invalid one that a
// parent hands over before main.
#include "standard_handles-win32.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

// A file opened for reading and writing, as the port is.
HANDLE OpenScratchFile() {
  char folder[MAX_PATH], name[MAX_PATH];
  if (GetTempPathA(sizeof folder, folder) == 0 || GetTempFileNameA(folder, "pp", 0, name) == 0) {
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

bool IsOpen(HANDLE handle) {
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) != 0;
}

// Writes and reads back through `handle`: it has the access of the file's open.
bool ReadsAndWrites(HANDLE handle) {
  const char written[] = "pinpeek";
  DWORD count = 0;
  if (!WriteFile(handle, written, sizeof written, &count, nullptr) || count != sizeof written) return false;
  if (SetFilePointer(handle, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
  char read[sizeof written] = {};
  if (!ReadFile(handle, read, sizeof read, &count, nullptr) || count != sizeof read) return false;
  return memcmp(read, written, sizeof read) == 0;
}

// Sets a standard handle for one case and gives the old one back after.
class StandardHandleSet {
 public:
  StandardHandleSet(DWORD which, HANDLE value) : which_(which), saved_(GetStdHandle(which)) {
    SetStdHandle(which, value);
  }
  ~StandardHandleSet() { SetStdHandle(which_, saved_); }

 private:
  DWORD which_;
  HANDLE saved_;
};

TEST(AvoidStandardHandles, MovesAPortOnAStandardHandlesValue) {
  const struct {
    const char* label;
    DWORD standard_handle;
  } cases[] = {
      {.label = "standard output", .standard_handle = STD_OUTPUT_HANDLE},
      {.label = "standard error", .standard_handle = STD_ERROR_HANDLE},
  };
  for (const auto& c : cases) {
    HANDLE port = OpenScratchFile();
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << c.label;
    HANDLE moved = INVALID_HANDLE_VALUE;
    {
      StandardHandleSet on_port(c.standard_handle, port);
      moved = AvoidStandardHandles(port);
    }
    ASSERT_NE(moved, INVALID_HANDLE_VALUE) << c.label;
    EXPECT_NE(moved, port) << c.label << ": not moved";
    EXPECT_FALSE(IsOpen(port)) << c.label << ": the old handle is left open";
    EXPECT_TRUE(ReadsAndWrites(moved)) << c.label << ": the moved handle lacks the port's access";
    CloseHandle(moved);
  }
}

TEST(AvoidStandardHandles, KeepsAPortOnAnyOtherValue) {
  HANDLE port = OpenScratchFile();
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  EXPECT_EQ(AvoidStandardHandles(port), port);
  EXPECT_TRUE(IsOpen(port));
  CloseHandle(port);
}

TEST(AvoidStandardHandles, AFailedMoveGivesNoHandle) {
  // A value that names no handle: the duplicate fails, and the open must
  // then fail (255), not go on to a status read of a closed handle (254).
  HANDLE no_handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7ffffff0));  // NOLINT(performance-no-int-to-ptr)
  ASSERT_FALSE(IsOpen(no_handle));
  StandardHandleSet on_it(STD_OUTPUT_HANDLE, no_handle);
  EXPECT_EQ(AvoidStandardHandles(no_handle), INVALID_HANDLE_VALUE);
}

}  // namespace
