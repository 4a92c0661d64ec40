// SPDX-License-Identifier: MIT
// Win32 serial layer: CreateFileA on the device namespace, one
// GetCommModemStatus, and the handle left for the process's end.
#include <windows.h>

#include "port_names-win32.h"
#include "serial_port.h"
#include "standard_handles-win32.h"

static_assert(ModemCtsOn == MS_CTS_ON, "modem bits are Win32's");
static_assert(ModemDsrOn == MS_DSR_ON, "modem bits are Win32's");
static_assert(ModemRingOn == MS_RING_ON, "modem bits are Win32's");
static_assert(ModemRlsdOn == MS_RLSD_ON, "modem bits are Win32's");

bool OpenSerialPort(const char* port_name, SerialPort* port) {
  // "COM12:" as such does not open: only "\\.\COM12" reaches COM10 and up.
  // Names that are no COM port never reach the file system, where they could
  // open an ordinary file or alias a port through the DOS device rules.
  char path[DevicePathCapacity];
  if (!MapWin32DevicePath(port_name, path)) return false;

  HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0 /* no sharing */, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  handle = AvoidStandardHandles(handle);
  if (handle == INVALID_HANDLE_VALUE) return false;
  *port = SerialPort{reinterpret_cast<intptr_t>(handle), 0};
  return true;
}

bool ReadModemStatus(const SerialPort& port, uint32_t* modem_status) {
  DWORD status = 0;
  // The handle came from OpenSerialPort as an integer; it is Win32's own value.
  HANDLE handle = reinterpret_cast<HANDLE>(port.handle);  // NOLINT(performance-no-int-to-ptr)
  if (!GetCommModemStatus(handle, &status)) return false;
  *modem_status = status;
  return true;
}

void CloseSerialPort(const SerialPort&) {
  // The handle is left for the end of the process, which releases it as
  // CloseHandle would. The drain delay that the Linux layer's close cuts
  // short is a Linux driver's; here a close would only add a call to every
  // run.
}
