// SPDX-License-Identifier: MIT
// USB devices for the lab, made inside the guest on dummy_hcd's virtual
// controllers: an FT232R that ftdi_sio drives (a FunctionFS function whose
// modem lines the rig sets while the device stays plugged), and a CDC-ACM
// device that cdc_acm drives (the kernel's own acm function).
#ifndef PINPEEK_LAB_USB_GADGET_H_
#define PINPEEK_LAB_USB_GADGET_H_

#include <atomic>
#include <cstdint>

// Shared between the rig and the gadget process, which answers the host's
// requests.
struct FtdiGadget {
  std::atomic<int> modem_status;             // FTDI status byte: CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80
  std::atomic<bool> stall_modem_status;      // stall GET_MODEM_STATUS, as a hung adapter would fail it
  std::atomic<int> modem_status_requests;    // GET_MODEM_STATUS requests answered or stalled
  std::atomic<int> modem_control_requests;   // SET_MODEM_CTRL requests (DTR, RTS)
  std::atomic<int> modem_control;            // DTR 0x1 and RTS 0x2 as last set
  std::atomic<int> modem_control_raised;     // every line ever raised, since the rig last cleared it
  std::atomic<long> bulk_out_bytes;          // data the host sent to the device
  std::atomic<bool> ready;                   // descriptors written: the gadget may be bound
};

// FTDI modem-status bits, as the chip reports them.
constexpr int FtdiCts = 0x10;
constexpr int FtdiDsr = 0x20;
constexpr int FtdiRi = 0x40;
constexpr int FtdiDcd = 0x80;
constexpr int FtdiDtr = 0x1;
constexpr int FtdiRts = 0x2;

// Makes the FT232R gadget and binds it to `udc` (dummy_udc.0); the gadget
// process runs until the guest ends. Returns its shared state, or nullptr.
FtdiGadget* StartFtdiGadget(const char* udc);

// Makes the CDC-ACM gadget on `udc` (dummy_udc.1); its device side is
// /dev/ttyGS0.
bool StartAcmGadget(const char* udc);

// Unplugs the FT232R: the host drops the device (its sysfs "remove").
bool UnplugFtdiGadget();

#endif  // PINPEEK_LAB_USB_GADGET_H_
