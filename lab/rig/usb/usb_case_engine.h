// SPDX-License-Identifier: MIT
// The case engine for USB adapters: starts every registered adapter's
// gadget, holds and leaves its port as a case needs, and runs its table.
// What the drivers do (how many requests a run makes, DTR and RTS at open
// and close, how soon a cached state is true, which ending a driver
// chooses) is reported in notes.
#ifndef PINPEEK_LAB_USB_CASE_ENGINE_H_
#define PINPEEK_LAB_USB_CASE_ENGINE_H_

#include <termios.h>

#include <string>
#include <vector>

#include "chips/registry.h"
#include "common/process_runner.h"
#include "gadget/usb_adapter.h"
#include "gadget/usb_case_table.h"

// One adapter under test: its gadget, its port, and what the rig set.
struct Adapter {
  const RegisteredAdapter* registered;
  const UsbAdapter* chip;
  AdapterState* state;
  std::vector<AdapterCase> cases;
  std::string udc = {};        // its controller, dummy_udc.N
  int number = -1;             // n of ttyUSBn
  std::string path = {};       // /dev/ttyUSBn
  std::string com = {};        // "COM10n"
  int held = -1;               // the rig's descriptor, or -1 while the port is closed
  termios saved = {};          // the settings the rig left on the port
  std::string request_counts = {};  // status and all control requests per case, for the note
};

// The started adapter that plays `role` (chips/registry.h); the rig bails
// out when the registry gives the role to none.
Adapter* AdapterInRole(std::vector<Adapter>* adapters, AdapterRole role);

// pinpeek as the USB cases run it, with time for an adapter that never
// answers.
Launcher UsbLauncher();

bool WaitForPath(const std::string& path, bool present, int timeout_ms);

// Opens a USB port as the rig does (non-blocking, no controlling
// terminal); the rig fails where it cannot.
int OpenUsbPort(const std::string& path);

// The input lines as the driver reports them to the rig; -1 when it fails.
int InputLines(int port);

// Waits until the driver reports `lines` on the rig's open port (a driver
// that caches them has then had the chip's packet).
bool WaitForLines(int port, int lines);

// Closes a port the rig holds without sleeping out its driver's drain
// delay; the rig fails where it cannot.
void CloseQuickly(int port);

// The ACM device's controller: the one after the adapters'.
std::string AcmUdcName();

// Waits for the adapter's port after a (re)plug: its number, path and COM
// name, which a new enumeration may change; false when none came.
bool FindAdapterPort(Adapter* a, int timeout_ms);

// Every registered adapter's gadget on a controller of its own, then the
// ACM device's (/dev/ttyACM0) on the next.
std::vector<Adapter> StartAdapters();

// Holds the port open at speed 0 (raw, CLOCAL), so that no run's close is
// the last and no run's open raises DTR and RTS (cp210x, which keeps no
// speed 0, raises them at every open).
void HoldPortOpen(Adapter* a);

// Leaves the port closed, its settings saved at `speed` with HUPCL.
void LeaveClosed(Adapter* a, speed_t speed);

// Runs the adapter's table, then notes the requests each run made.
void RunAdapterTable(Adapter* a);

#endif  // PINPEEK_LAB_USB_CASE_ENGINE_H_
