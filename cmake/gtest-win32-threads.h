// SPDX-License-Identifier: MIT
// GoogleTest's Notification needs std::mutex, which the win32 thread model of
// mingw-w64 lacks. This stand-in on a Win32 event is force-included into the
// Windows test build only; pinpeek itself uses no threads.
#ifndef PINPEEK_GTEST_WIN32_THREADS_H_
#define PINPEEK_GTEST_WIN32_THREADS_H_

#include <windows.h>

namespace testing {
namespace internal {

class Notification {
 public:
  Notification() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~Notification() { CloseHandle(event_); }
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;
  void Notify() { SetEvent(event_); }
  void WaitForNotification() { WaitForSingleObject(event_, INFINITE); }

 private:
  HANDLE event_;
};

}  // namespace internal
}  // namespace testing

#define GTEST_HAS_NOTIFICATION_ 1

#endif  // PINPEEK_GTEST_WIN32_THREADS_H_
