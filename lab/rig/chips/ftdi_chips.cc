// SPDX-License-Identifier: MIT
// What the FTDI chips of the lab share, as ftdi_sio drives them all alike:
// ftdi_sio asks for the modem status with GET_MODEM_STATUS on every
// TIOCMGET; the chip also starts every bulk-in packet with the same two
// status bytes, and with no data sends them alone every latency period.
#include "chips/ftdi_chips.h"

#include <sys/ioctl.h>

namespace {

// FTDI vendor requests (bRequest), as ftdi_sio sends them.
constexpr uint8_t FtdiSetModemControl = 0x01;
constexpr uint8_t FtdiGetModemStatus = 0x05;
constexpr uint8_t FtdiGetLatencyTimer = 0x0A;
constexpr uint8_t FtdiReadEeprom = 0x90;

// The chip's modem-status bits; the low nibble is always 0x01.
constexpr int FtdiCts = 0x10;
constexpr int FtdiDsr = 0x20;
constexpr int FtdiRi = 0x40;
constexpr int FtdiDcd = 0x80;
constexpr int FtdiDtr = 0x1;
constexpr int FtdiRts = 0x2;
constexpr unsigned char FtdiTransmitterEmpty = 0x60;

unsigned char ModemStatus(int lines) {
  return static_cast<unsigned char>(0x01 | (lines & TIOCM_CTS ? FtdiCts : 0) | (lines & TIOCM_DSR ? FtdiDsr : 0) |
                                    (lines & TIOCM_RNG ? FtdiRi : 0) | (lines & TIOCM_CAR ? FtdiDcd : 0));
}

}  // namespace

void FtdiAnswer(const ControlRequest& request, AdapterState* state, ControlReply* reply) {
  if (HostToDevice(request)) {
    if (request.request == FtdiSetModemControl) {
      // The high byte says which lines the request sets, the low byte how.
      int mask = request.value >> 8;
      int before = state->host_lines;
      int chip = (before & TIOCM_DTR ? FtdiDtr : 0) | (before & TIOCM_RTS ? FtdiRts : 0);
      chip = (chip & ~mask) | (request.value & mask);
      RecordHostLines(state, (chip & FtdiDtr ? TIOCM_DTR : 0) | (chip & FtdiRts ? TIOCM_RTS : 0));
    }
    return;  // every other setting is taken as it comes
  }
  switch (request.request) {
    case FtdiGetModemStatus: {
      const unsigned char status[2] = {ModemStatus(state->lines), FtdiTransmitterEmpty};
      ReplyStatus(reply, request, state, status, sizeof status);
      return;
    }
    case FtdiGetLatencyTimer: {
      const unsigned char latency = 16;
      ReplyBytes(reply, request, &latency, 1);
      return;
    }
    case FtdiReadEeprom: {
      const unsigned char blank[2] = {0, 0};  // no CBUS pin used as GPIO (ACBUS on the FT232H)
      ReplyBytes(reply, request, blank, sizeof blank);
      return;
    }
    default:
      reply->kind = ReplyKind::Stall;  // what these chips would not answer
  }
}

size_t FtdiStatusPacket(int lines, unsigned char* packet) {
  packet[0] = ModemStatus(lines);
  packet[1] = FtdiTransmitterEmpty;
  return 2;
}

// ftdi_sio asks the chip on every TIOCMGET: a stalled request fails at
// once, one never answered after ftdi_sio's 5 s timeout.
std::vector<AdapterCase> FtdiCases() {
  return Join({HeldAndFirstOpenerCases(), SpeedZeroFirstOpenerCases(), StalledStatusCases(), {
      {.name = "first_opener_status_never_answered", .lines = Cts, .status_mode = StatusMode::Silent,
       .opener = Opener::First9600, .expect = Expect::StatusFailed},
  }, UnplugCases()});
}
