// SPDX-License-Identifier: MIT
// The FTDI chips' shared part (ftdi_chips.cc): how each answers ftdi_sio's
// control requests, its status packet, its gadget and its table of cases.
// A chip's own file (ft232r.cc, ft232h.cc) gives its USB IDs and names.
#ifndef LAB_RIG_CHIPS_FTDI_CHIPS_H_
#define LAB_RIG_CHIPS_FTDI_CHIPS_H_

#include <stddef.h>

#include <vector>

#include "gadget/usb_adapter.h"
#include "gadget/usb_case_table.h"

// Answers one of ftdi_sio's control requests: the modem control, the
// modem status, the latency timer and the EEPROM; any other is stalled.
void FtdiAnswer(const ControlRequest& request, AdapterState* state, ControlReply* reply);

// The two status bytes that lead every bulk-in packet.
size_t FtdiStatusPacket(int lines, unsigned char* packet);

// The cases of an FTDI chip: ftdi_sio asks it on every TIOCMGET.
std::vector<AdapterCase> FtdiCases();

// The gadget of an FTDI chip of these IDs and names, as configfs takes
// them: its bulk endpoints, and the answers and status packet above.
constexpr UsbAdapter FtdiAdapter(const char* name, const char* product, const char* release,
                                 const char* product_name) {
  return UsbAdapter{
      .name = name, .driver = "ftdi_sio", .module = "ftdi_sio",
      .vendor = "0x0403", .product = product, .release = release, .product_name = product_name,
      .endpoints = {{.address = 1 | USB_DIR_IN, .attributes = USB_ENDPOINT_XFER_BULK,
                     .full_speed_packet = 64, .high_speed_packet = 512, .interval = 0},
                    {.address = 2 | USB_DIR_OUT, .attributes = USB_ENDPOINT_XFER_BULK,
                     .full_speed_packet = 64, .high_speed_packet = 512, .interval = 0}},
      .endpoint_count = 2,
      .status_endpoint = 0,  // its bulk-in: the status bytes lead every packet
      .status_period_ms = 16,
      .bulk_out_endpoint = 1,
      .answer = FtdiAnswer,
      .status_packet = FtdiStatusPacket,
  };
}

#endif  // LAB_RIG_CHIPS_FTDI_CHIPS_H_
