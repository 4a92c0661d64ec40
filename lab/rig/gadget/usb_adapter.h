// SPDX-License-Identifier: MIT
// What a USB serial chip is, for the lab's gadgets: its identity, the driver
// that takes it, its FunctionFS endpoints, how it answers the host's control
// requests and what its status packets hold. One file per chip
// (chips/ft232r.cc and the like) fills one UsbAdapter, beside its case table,
// and the adapter registry (chips/registry.cc) names both; usb_gadget.cc
// makes the gadget and runs it. The helpers the chips' answers share are
// in usb_adapter.cc.
#ifndef PINPEEK_LAB_USB_ADAPTER_H_
#define PINPEEK_LAB_USB_ADAPTER_H_

#include <linux/usb/ch9.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// How the gadget meets the host's status request (and, for a chip that
// reports its lines in interrupt packets, the packets too).
enum class StatusMode {
  Answer,  // answers, as a working chip does
  Stall,   // stalls the request: the host's transfer fails at once
  Silent,  // never answers: the host's transfer times out
};

// Shared between the rig and the gadget's process (anonymous shared memory).
// Lines are in TIOCM terms, whatever the chip's own bits are.
struct AdapterState {
  std::atomic<int> lines;              // TIOCM_CTS, TIOCM_DSR, TIOCM_RNG, TIOCM_CAR as the chip reports them
  std::atomic<int> lines_generation;   // bumped with each change of `lines`: a new status packet is due
  std::atomic<StatusMode> status_mode;  // how the chip meets the host's status request
  std::atomic<int> status_requests;    // status requests the host made (answered or not)
  std::atomic<int> control_requests;   // every control request after the gadget was bound
  std::atomic<int> line_requests;      // requests that set DTR or RTS
  std::atomic<int> host_lines;         // TIOCM_DTR and TIOCM_RTS as the host last set them
  std::atomic<int> host_lines_raised;  // every line the host raised since the rig cleared this
  std::atomic<long> bulk_out_bytes;    // data the host sent to the chip
  std::atomic<bool> ready;             // descriptors written: the gadget may be bound
  // The unplug's instants: the gadget holds back, unanswered, the control
  // request whose count (control_requests, after it) is `hold_at` (0: none)
  // until the rig sets another, and shows that it holds it; and it keeps
  // when each request came.
  std::atomic<int> hold_at;
  std::atomic<int> holding;            // the count of the request held now, or 0
  std::atomic<bool> answer_held;       // once let go, the held request is answered, not left
  static constexpr int RequestLogSize = 64;
  struct RequestSeen {
    uint8_t request_type, request;
    uint16_t value;
    long at_ms;  // NowMs when the gadget read it
    bool status_request;  // the chip's answer tells the lines (ReplyStatus)
  };
  RequestSeen request_log[RequestLogSize];  // request n (1, 2, ...) at [(n - 1) % size]
};

// Sets the lines the chip reports; the gadget sends its status packet.
inline void SetAdapterLines(AdapterState* state, int lines) {
  state->lines = lines;
  ++state->lines_generation;
}

// Records the host's DTR and RTS (TIOCM_DTR, TIOCM_RTS) from one request.
void RecordHostLines(AdapterState* state, int lines);

// One control request the host sent, with its data stage when it has one.
struct ControlRequest {
  uint8_t request_type;
  uint8_t request;
  uint16_t value;
  uint16_t index;   // an interface request's index is the function's own: 0
  uint16_t length;
  const unsigned char* data;  // host-to-device data (length bytes), else nullptr
};

// What the gadget does with it.
enum class ReplyKind {
  Data,    // send `data` (device to host), or acknowledge (host to device)
  Stall,   // stall: the chip does not know the request
  Silent,  // leave it unanswered
};

struct ControlReply {
  ReplyKind kind = ReplyKind::Data;
  unsigned char data[64] = {};
  size_t length = 0;
};

struct AdapterEndpoint {
  uint8_t address;             // with USB_DIR_IN for an IN endpoint
  uint8_t attributes;          // USB_ENDPOINT_XFER_BULK or USB_ENDPOINT_XFER_INT
  uint16_t full_speed_packet;  // wMaxPacketSize at full speed
  uint16_t high_speed_packet;  // and at high speed (dummy_hcd's)
  uint8_t interval;            // bInterval of an interrupt endpoint (1 at both speeds)
};

constexpr int NoEndpoint = -1;

// A chip's file fills one with designated initializers, every field named.
struct UsbAdapter {
  const char* name;          // the chip as the cases name it: "pl2303"
  const char* driver;        // the usb-serial driver that takes it (its sysfs name)
  const char* module;        // its kernel module
  const char* vendor;        // idVendor, idProduct and bcdDevice, as configfs takes them
  const char* product;
  const char* release;
  const char* product_name;  // the product string
  AdapterEndpoint endpoints[3];
  int endpoint_count;
  int status_endpoint;       // index of the endpoint that carries status packets, or NoEndpoint
  int status_period_ms;      // a status packet at least this often (0: only when the lines change)
  int bulk_out_endpoint;     // index of the endpoint whose data the gadget counts
  // Answers one control request; runs in the gadget's process, so the
  // chip's registers may live in its own file. Counts status requests and
  // records DTR and RTS in `state`.
  void (*answer)(const ControlRequest& request, AdapterState* state, ControlReply* reply);
  // Fills the status packet that reports `lines`; returns its length.
  size_t (*status_packet)(int lines, unsigned char* packet);
};

// Helpers the chips' answers share (usb_adapter.cc).
inline bool HostToDevice(const ControlRequest& request) { return (request.request_type & USB_DIR_IN) == 0; }
// Answers with `bytes`, cut to what the host asked for.
void ReplyBytes(ControlReply* reply, const ControlRequest& request, const unsigned char* bytes, size_t length);

// A status request, as the chip's own file tells it: counted, and answered
// as the rig's status mode says (`bytes` when it answers).
void ReplyStatus(ControlReply* reply, const ControlRequest& request, AdapterState* state,
                 const unsigned char* bytes, size_t length);

#endif  // PINPEEK_LAB_USB_ADAPTER_H_
