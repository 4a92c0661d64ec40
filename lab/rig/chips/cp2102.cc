// SPDX-License-Identifier: MIT
// A Silicon Labs CP2102 (10c4:ea60). cp210x addresses its requests to the
// interface and asks for the modem status with GET_MDMSTS on every
// TIOCMGET; it reads back the line control it wrote at probe (to find chips
// that swap its bytes), and the output queue (GET_COMM_STATUS) at close.
#include <sys/ioctl.h>

#include <cstring>

#include "gadget/usb_adapter.h"
#include "gadget/usb_case_table.h"

namespace {

constexpr uint8_t SetMhs = 0x07;
constexpr uint8_t GetMdmsts = 0x08;
constexpr uint8_t GetCommStatus = 0x10;
constexpr uint8_t VendorSpecific = 0xFF;
constexpr uint16_t GetPartnum = 0x370B;
constexpr unsigned char PartnumCp2102 = 0x02;

// GET_MDMSTS and SET_MHS bits.
constexpr int ControlDtr = 0x0001;
constexpr int ControlRts = 0x0002;
constexpr int ControlCts = 0x0010;
constexpr int ControlDsr = 0x0020;
constexpr int ControlRing = 0x0040;
constexpr int ControlDcd = 0x0080;
constexpr int ControlWriteDtr = 0x0100;
constexpr int ControlWriteRts = 0x0200;

// What each SET request last wrote (its data stage, or its value), for the
// GET request one above it: SET_LINE_CTL 0x03 / GET_LINE_CTL 0x04, SET_FLOW
// 0x13 / GET_FLOW 0x14; GET_BAUDRATE 0x1D reads what SET_BAUDRATE 0x1E wrote.
struct Block {
  unsigned char bytes[32];
  size_t length;
};
Block written[256];

void Store(uint8_t request, const unsigned char* bytes, size_t length) {
  if (length > sizeof written[request].bytes) length = sizeof written[request].bytes;
  std::memcpy(written[request].bytes, bytes, length);
  written[request].length = length;
}

void Answer(const ControlRequest& request, AdapterState* state, ControlReply* reply) {
  if (HostToDevice(request)) {
    if (request.data) {
      Store(request.request, request.data, request.length);
    } else {
      const unsigned char value[2] = {static_cast<unsigned char>(request.value), static_cast<unsigned char>(request.value >> 8)};
      Store(request.request, value, sizeof value);
    }
    if (request.request == SetMhs) {
      int lines = state->host_lines;
      if (request.value & ControlWriteDtr) lines = request.value & ControlDtr ? lines | TIOCM_DTR : lines & ~TIOCM_DTR;
      if (request.value & ControlWriteRts) lines = request.value & ControlRts ? lines | TIOCM_RTS : lines & ~TIOCM_RTS;
      RecordHostLines(state, lines);
    }
    return;
  }
  if (request.request == VendorSpecific) {
    if (request.value != GetPartnum) {
      reply->kind = ReplyKind::Stall;
      return;
    }
    const unsigned char partnum[2] = {PartnumCp2102, 0x00};
    ReplyBytes(reply, request, partnum, sizeof partnum);
    return;
  }
  if (request.request == GetMdmsts) {
    int lines = state->lines, host = state->host_lines;
    const unsigned char status = static_cast<unsigned char>(
        (host & TIOCM_DTR ? ControlDtr : 0) | (host & TIOCM_RTS ? ControlRts : 0) |
        (lines & TIOCM_CTS ? ControlCts : 0) | (lines & TIOCM_DSR ? ControlDsr : 0) |
        (lines & TIOCM_RNG ? ControlRing : 0) | (lines & TIOCM_CAR ? ControlDcd : 0));
    ReplyStatus(reply, request, state, &status, 1);
    return;
  }
  if (request.request == GetCommStatus) {
    const unsigned char empty[19] = {};  // no errors, nothing queued either way
    ReplyBytes(reply, request, empty, sizeof empty);
    return;
  }
  // A GET reads what its SET wrote: GET_LINE_CTL and GET_FLOW one above,
  // GET_BAUDRATE one below.
  uint8_t set = request.request == 0x1D ? 0x1E : static_cast<uint8_t>(request.request - 1);
  unsigned char block[32] = {};
  std::memcpy(block, written[set].bytes, written[set].length);
  if (request.length > sizeof block) {
    reply->kind = ReplyKind::Stall;
    return;
  }
  ReplyBytes(reply, request, block, request.length);
}

}  // namespace

// The gadget and its case table, both named in the adapter registry
// (chips/registry.cc).
extern const UsbAdapter Cp2102Adapter = {
    .name = "cp2102", .driver = "cp210x", .module = "cp210x",
    .vendor = "0x10c4", .product = "0xea60", .release = "0x0100",
    .product_name = "CP2102 USB to UART Bridge Controller",
    .endpoints = {{.address = 1 | USB_DIR_IN, .attributes = USB_ENDPOINT_XFER_BULK,
                   .full_speed_packet = 64, .high_speed_packet = 512, .interval = 0},
                  {.address = 1 | USB_DIR_OUT, .attributes = USB_ENDPOINT_XFER_BULK,
                   .full_speed_packet = 64, .high_speed_packet = 512, .interval = 0}},
    .endpoint_count = 2,
    .status_endpoint = NoEndpoint,  // the lines come only with GET_MDMSTS
    .status_period_ms = 0,
    .bulk_out_endpoint = 1,
    .answer = Answer,
    .status_packet = nullptr,
};

// cp210x asks with GET_MDMSTS on every TIOCMGET (its timeout is 5 s too).
std::vector<AdapterCase> Cp2102Cases() {
  return Join({HeldAndFirstOpenerCases(), SpeedZeroFirstOpenerCases(), StalledStatusCases(), {
      {.name = "status_never_answered", .lines = Cts, .status_mode = StatusMode::Silent, .opener = Opener::Rig,
       .expect = Expect::StatusFailed},
  }, UnplugCases()});
}
