// SPDX-License-Identifier: MIT
// A Prolific PL2303 (067b:2303, release 3.00). The composite framework
// reports bcdUSB 2.00, so pl2303 takes it for its TYPE_TA variant, whose
// requests and status path are those of the HX: one-byte vendor register
// reads and writes at probe and open, the CDC-like line requests, and the
// modem lines in a 10-byte interrupt packet. pl2303's TIOCMGET asks the
// chip nothing: it returns what the last packet said.
#include <sys/ioctl.h>

#include "gadget/usb_adapter.h"
#include "gadget/usb_case_table.h"

namespace {

constexpr uint8_t VendorReadType = 0xC0;
constexpr uint8_t VendorWriteType = 0x40;
constexpr uint8_t VendorRequest = 0x01;
constexpr uint8_t GetLineRequestType = 0xA1;
constexpr uint8_t GetLineRequest = 0x21;
constexpr uint8_t SetLineRequest = 0x20;
constexpr uint8_t SetControlRequest = 0x22;
constexpr uint8_t BreakRequest = 0x23;

// The line-state bits of the interrupt packet's ninth byte.
constexpr int UartDcd = 0x01;
constexpr int UartDsr = 0x02;
constexpr int UartRing = 0x08;
constexpr int UartCts = 0x80;
constexpr int ControlDtr = 0x01;
constexpr int ControlRts = 0x02;

// The chip's vendor registers (a read of 0x80|r, or of 0x8484 and the
// like, returns what was written to r), and its line coding: 9600 8N1.
unsigned char registers[128];
unsigned char line_coding[7] = {0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08};

void Answer(const ControlRequest& request, AdapterState* state, ControlReply* reply) {
  if (request.request_type == VendorReadType && request.request == VendorRequest) {
    ReplyBytes(reply, request, &registers[request.value & 0x7F], 1);
  } else if (request.request_type == VendorWriteType && request.request == VendorRequest) {
    registers[request.value & 0x7F] = static_cast<unsigned char>(request.index);
  } else if (request.request_type == GetLineRequestType && request.request == GetLineRequest) {
    ReplyBytes(reply, request, line_coding, sizeof line_coding);
  } else if (HostToDevice(request) && request.request == SetLineRequest) {
    if (request.data && request.length == sizeof line_coding) {
      for (size_t i = 0; i < sizeof line_coding; ++i) line_coding[i] = request.data[i];
    }
  } else if (HostToDevice(request) && request.request == SetControlRequest) {
    RecordHostLines(state, (request.value & ControlDtr ? TIOCM_DTR : 0) | (request.value & ControlRts ? TIOCM_RTS : 0));
  } else if (HostToDevice(request) && request.request == BreakRequest) {
    // break on or off: nothing to show
  } else if (!HostToDevice(request)) {
    reply->kind = ReplyKind::Stall;
  }
}

// The SERIAL_STATE notification: its 8-byte header, then the line state.
size_t StatusPacket(int lines, unsigned char* packet) {
  const unsigned char header[8] = {0xA1, 0x20, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00};
  for (size_t i = 0; i < sizeof header; ++i) packet[i] = header[i];
  packet[8] = static_cast<unsigned char>((lines & TIOCM_CAR ? UartDcd : 0) | (lines & TIOCM_DSR ? UartDsr : 0) |
                                         (lines & TIOCM_RNG ? UartRing : 0) | (lines & TIOCM_CTS ? UartCts : 0));
  packet[9] = 0;
  return 10;
}

}  // namespace

// The gadget and its case table, both named in the adapter registry
// (chips/registry.cc).
extern const UsbAdapter Pl2303Adapter = {
    .name = "pl2303", .driver = "pl2303", .module = "pl2303",
    .vendor = "0x067b", .product = "0x2303", .release = "0x0300", .product_name = "USB-Serial Controller",
    .endpoints = {{.address = 1 | USB_DIR_IN, .attributes = USB_ENDPOINT_XFER_INT,
                   .full_speed_packet = 10, .high_speed_packet = 10, .interval = 1},
                  {.address = 2 | USB_DIR_OUT, .attributes = USB_ENDPOINT_XFER_BULK,
                   .full_speed_packet = 64, .high_speed_packet = 512, .interval = 0},
                  {.address = 3 | USB_DIR_IN, .attributes = USB_ENDPOINT_XFER_BULK,
                   .full_speed_packet = 64, .high_speed_packet = 512, .interval = 0}},
    .endpoint_count = 3,
    .status_endpoint = 0,  // the interrupt endpoint
    .status_period_ms = 0,
    .bulk_out_endpoint = 1,
    .answer = Answer,
    .status_packet = StatusPacket,
};

// pl2303's TIOCMGET asks the chip nothing: with the chip's packets stopped,
// it answers from its cache. The first opener of a port saved at speed 0
// reads a change made while the port was closed only if the chip's packet
// arrives before the read (pinpeek waits a bounded time for it). Both are
// the driver's, so either reading passes with its line, and which is noted.
std::vector<AdapterCase> Pl2303Cases() {
  return Join({HeldAndFirstOpenerCases(), ReadingDriverDecides(SpeedZeroFirstOpenerCases()), {
      {.name = "status_packets_stopped_cts_asserted", .lines = Cts, .status_mode = StatusMode::Stall,
       .opener = Opener::Rig, .expect = Expect::EitherReading},
      {.name = "status_packets_stopped_cts_clear", .lines = 0, .status_mode = StatusMode::Silent,
       .opener = Opener::Rig, .expect = Expect::EitherReading},
  }, UnplugCases()});
}
