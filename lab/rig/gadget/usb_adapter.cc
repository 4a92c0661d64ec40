// SPDX-License-Identifier: MIT
// The helpers the chips' answers share (usb_adapter.h): DTR and RTS as the
// host set them, a reply cut to what the host asked for, and a status
// request answered as the rig's status mode says.
#include <cstring>

#include "gadget/usb_adapter.h"

void RecordHostLines(AdapterState* state, int lines) {
  state->host_lines = lines;
  state->host_lines_raised |= lines;
  ++state->line_requests;
}

void ReplyBytes(ControlReply* reply, const ControlRequest& request, const unsigned char* bytes, size_t length) {
  reply->kind = ReplyKind::Data;
  if (length > request.length) length = request.length;
  if (length > sizeof reply->data) length = sizeof reply->data;
  std::memcpy(reply->data, bytes, length);
  reply->length = length;
}

void ReplyStatus(ControlReply* reply, const ControlRequest& request, AdapterState* state,
                 const unsigned char* bytes, size_t length) {
  ++state->status_requests;
  state->request_log[(state->control_requests - 1) % AdapterState::RequestLogSize].status_request = true;
  StatusMode mode = state->status_mode;
  if (mode == StatusMode::Stall) {
    reply->kind = ReplyKind::Stall;
  } else if (mode == StatusMode::Silent) {
    reply->kind = ReplyKind::Silent;
  } else {
    ReplyBytes(reply, request, bytes, length);
  }
}
