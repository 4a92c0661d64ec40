// SPDX-License-Identifier: MIT
// A WCH CH340 (1a86:7523). ch341 reads the chip's version and writes its
// divisor, line control and handshake registers at probe; at open it reads
// the modem status (READ_REG 0x0706) after submitting its interrupt URB,
// and while the port is open the interrupt packets update it. TIOCMGET
// returns what ch341 last read. The chip reports its inputs inverted: a bit
// set means the line is off, and so does its handshake register for DTR
// and RTS.
#include <sys/ioctl.h>

#include "gadget/usb_adapter.h"
#include "gadget/usb_case_table.h"

namespace {

constexpr uint8_t ReadVersion = 0x5F;
constexpr uint8_t WriteRegister = 0x9A;
constexpr uint8_t ReadRegister = 0x95;
constexpr uint8_t ModemControl = 0xA4;
constexpr uint16_t ModemStatusRegisters = 0x0706;
constexpr unsigned char ChipVersion = 0x31;

// Input bits, as ch341 reads them (before it inverts them).
constexpr int Ch341Cts = 0x01;
constexpr int Ch341Dsr = 0x02;
constexpr int Ch341Ri = 0x04;
constexpr int Ch341Dcd = 0x08;
constexpr int Ch341Dtr = 0x20;
constexpr int Ch341Rts = 0x40;

unsigned char registers[256];

// The status byte: the inputs that are off have their bit set.
unsigned char InvertedStatus(int lines) {
  int on = (lines & TIOCM_CTS ? Ch341Cts : 0) | (lines & TIOCM_DSR ? Ch341Dsr : 0) |
           (lines & TIOCM_RNG ? Ch341Ri : 0) | (lines & TIOCM_CAR ? Ch341Dcd : 0);
  return static_cast<unsigned char>(0xF0 | (~on & 0x0F));
}

void Answer(const ControlRequest& request, AdapterState* state, ControlReply* reply) {
  if (HostToDevice(request)) {
    if (request.request == WriteRegister) {
      // Two registers at once: the value names them, the index holds them.
      registers[request.value & 0xFF] = static_cast<unsigned char>(request.index);
      registers[request.value >> 8] = static_cast<unsigned char>(request.index >> 8);
    } else if (request.request == ModemControl) {
      RecordHostLines(state, (request.value & Ch341Dtr ? 0 : TIOCM_DTR) | (request.value & Ch341Rts ? 0 : TIOCM_RTS));
    }
    return;  // SERIAL_INIT and the rest are taken as they come
  }
  if (request.request == ReadVersion) {
    const unsigned char version[2] = {ChipVersion, 0x00};
    ReplyBytes(reply, request, version, sizeof version);
  } else if (request.request == ReadRegister && request.value == ModemStatusRegisters) {
    const unsigned char status[2] = {InvertedStatus(state->lines), 0xEE};
    ReplyStatus(reply, request, state, status, sizeof status);
  } else if (request.request == ReadRegister) {
    const unsigned char pair[2] = {registers[request.value & 0xFF], registers[request.value >> 8]};
    ReplyBytes(reply, request, pair, sizeof pair);
  } else {
    reply->kind = ReplyKind::Stall;
  }
}

// Four bytes; the third is the inverted status.
size_t StatusPacket(int lines, unsigned char* packet) {
  packet[0] = 0x08;
  packet[1] = 0x7D;
  packet[2] = InvertedStatus(lines);
  packet[3] = 0xEE;
  return 4;
}

}  // namespace

// The gadget and its case table, both named in the adapter registry
// (chips/registry.cc).
extern const UsbAdapter Ch340Adapter = {
    .name = "ch340", .driver = "ch341-uart", .module = "ch341",
    .vendor = "0x1a86", .product = "0x7523", .release = "0x0254", .product_name = "USB Serial",
    .endpoints = {{.address = 2 | USB_DIR_IN, .attributes = USB_ENDPOINT_XFER_BULK,
                   .full_speed_packet = 32, .high_speed_packet = 512, .interval = 0},
                  {.address = 2 | USB_DIR_OUT, .attributes = USB_ENDPOINT_XFER_BULK,
                   .full_speed_packet = 32, .high_speed_packet = 512, .interval = 0},
                  {.address = 1 | USB_DIR_IN, .attributes = USB_ENDPOINT_XFER_INT,
                   .full_speed_packet = 8, .high_speed_packet = 8, .interval = 1}},
    .endpoint_count = 3,
    .status_endpoint = 2,  // the interrupt endpoint
    .status_period_ms = 0,
    .bulk_out_endpoint = 1,
    .answer = Answer,
    .status_packet = StatusPacket,
};

// ch341 reads the status register once, at the first open; while the port
// is open TIOCMGET returns what the chip last sent (with its packets
// stopped, ch341's cache). A stalled or unanswered read at the open fails
// the open in the 6.1 driver (255); whether a driver fails the open or the
// read is its own, so either failure passes, and which it was is noted.
std::vector<AdapterCase> Ch340Cases() {
  return Join({HeldAndFirstOpenerCases(), SpeedZeroFirstOpenerCases(), {
      {.name = "status_packets_stopped_cts_asserted", .lines = Cts, .status_mode = StatusMode::Stall,
       .opener = Opener::Rig, .expect = Expect::EitherReading},
      {.name = "first_opener_status_stalled", .lines = Cts, .status_mode = StatusMode::Stall,
       .opener = Opener::First9600, .expect = Expect::EitherFailure},
      {.name = "first_opener_status_never_answered", .lines = Cts, .status_mode = StatusMode::Silent,
       .opener = Opener::First9600, .expect = Expect::EitherFailure},
  }, UnplugCases()});
}
