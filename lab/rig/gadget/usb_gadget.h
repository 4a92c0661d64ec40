// SPDX-License-Identifier: MIT
// The lab's USB devices, made inside the guest on dummy_hcd's virtual
// controllers through configfs: a serial chip (a UsbAdapter, answered by a
// FunctionFS function in a process of its own whose lines the rig sets
// while the device stays plugged), and a CDC-ACM device that cdc_acm drives
// (the kernel's own acm function).
#ifndef PINPEEK_LAB_USB_GADGET_H_
#define PINPEEK_LAB_USB_GADGET_H_

#include "gadget/usb_adapter.h"

// Makes the gadget for `adapter` and binds it to `udc` (dummy_udc.N); the
// gadget's process runs until the guest ends. Returns its shared state, or
// nullptr.
AdapterState* StartAdapterGadget(const UsbAdapter& adapter, const char* udc);

// Makes the CDC-ACM gadget on `udc`; its device side is /dev/ttyGS0.
bool StartAcmGadget(const char* udc);

// Unplugs the adapter whose gadget is bound to `udc` (dummy_udc.N): the
// host drops the device (its sysfs "remove"), as when its cable is pulled.
bool UnplugAdapter(const char* udc);

// The ACM gadget's name under configfs.
inline constexpr char AcmGadgetName[] = "acm";

// Pulls the gadget on `udc` (dummy_udc.N) off its bus, as when the cable is
// pulled: the controller's soft disconnect. The gadget and its process
// stay; the host sees the device go.
bool PullGadget(const char* udc);

// Plugs the configfs gadget `gadget` back in on `udc`, and the host
// enumerates it afresh: unbound and bound again, or, where the lab's
// catalogue says so for the guest's kernel (/lab/replug reads
// "soft-connect": 5.10, where a FunctionFS gadget's unbind blocks for good),
// the controller's soft connect. (dummy_hcd's soft connect after its soft
// disconnect does not bring the device back in the 6.1 kernel: the host's
// descriptor reads then fail with EPROTO.)
bool PlugGadgetBack(const char* gadget, const char* udc);

// The number n of the /dev/ttyUSBn that the host made for the gadget bound
// to `udc` (dummy_udc.N), or -1 while there is none: found by the USB
// device, not by its driver, so that adapters on one driver each find
// their own.
int AdapterPortNumber(const char* udc);

#endif  // PINPEEK_LAB_USB_GADGET_H_
