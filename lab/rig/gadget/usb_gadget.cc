// SPDX-License-Identifier: MIT
// The lab's USB devices: configfs gadgets on dummy_hcd, each serial chip's
// FunctionFS function in a process of its own, the ACM gadget, the unplug.
#include "gadget/usb_gadget.h"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "common/lab_files.h"
#include "common/lab_report.h"
#include "common/process_runner.h"

namespace {

const char GadgetRoot[] = "/sys/kernel/config/usb_gadget";
constexpr long SilentWaitMs = 5200;

bool WriteText(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t written = write(fd, text.data(), text.size());
  int saved = errno;
  close(fd);
  errno = saved;
  return written == static_cast<ssize_t>(text.size());
}

bool MakeDirectory(const std::string& path) {
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

bool MountConfigfs() {
  if (access(GadgetRoot, F_OK) == 0) return true;
  return mount("none", "/sys/kernel/config", "configfs", 0, nullptr) == 0;
}

// A gadget with one configuration holding `function`. The composite
// framework reports bcdUSB 2.00 whatever is written here.
bool MakeGadget(const char* name, const char* vendor, const char* product, const char* release,
                const char* product_name, const std::string& function) {
  if (!MountConfigfs()) return false;
  std::string gadget = std::string(GadgetRoot) + "/" + name;
  std::string strings = gadget + "/strings/0x409";
  std::string config = gadget + "/configs/c.1";
  std::string function_dir = gadget + "/functions/" + function;
  return MakeDirectory(gadget) && WriteText(gadget + "/idVendor", vendor) &&
         WriteText(gadget + "/idProduct", product) && WriteText(gadget + "/bcdDevice", release) &&
         WriteText(gadget + "/bcdUSB", "0x0200") && MakeDirectory(strings) &&
         WriteText(strings + "/manufacturer", "pinpeek lab") &&
         WriteText(strings + "/product", product_name) &&
         WriteText(strings + "/serialnumber", "LAB00001") && MakeDirectory(config) &&
         MakeDirectory(function_dir) &&
         (symlink(function_dir.c_str(), (config + "/" + function).c_str()) == 0 || errno == EEXIST);
}

// The FunctionFS descriptors of one vendor-class interface with the
// adapter's endpoints, at full and high speed.
size_t AppendInterface(const UsbAdapter& adapter, bool high_speed, unsigned char* out) {
  usb_interface_descriptor interface = {};
  interface.bLength = sizeof interface;
  interface.bDescriptorType = USB_DT_INTERFACE;
  interface.bNumEndpoints = static_cast<uint8_t>(adapter.endpoint_count);
  interface.bInterfaceClass = USB_CLASS_VENDOR_SPEC;
  interface.bInterfaceSubClass = 0xFF;
  interface.bInterfaceProtocol = 0xFF;
  interface.iInterface = 1;
  std::memcpy(out, &interface, sizeof interface);
  size_t length = sizeof interface;
  for (int i = 0; i < adapter.endpoint_count; ++i) {
    const AdapterEndpoint& e = adapter.endpoints[i];
    usb_endpoint_descriptor_no_audio endpoint = {};
    endpoint.bLength = sizeof endpoint;
    endpoint.bDescriptorType = USB_DT_ENDPOINT;
    endpoint.bEndpointAddress = e.address;
    endpoint.bmAttributes = e.attributes;
    endpoint.wMaxPacketSize = htole16(high_speed ? e.high_speed_packet : e.full_speed_packet);
    endpoint.bInterval = e.attributes == USB_ENDPOINT_XFER_INT ? e.interval : 0;
    std::memcpy(out + length, &endpoint, sizeof endpoint);
    length += sizeof endpoint;
  }
  return length;
}

bool WriteFunctionDescriptors(const UsbAdapter& adapter, int ep0) {
  unsigned char descriptors[256] = {};
  usb_functionfs_descs_head_v2 header = {};
  size_t length = sizeof header;
  uint32_t count = htole32(static_cast<uint32_t>(1 + adapter.endpoint_count));
  std::memcpy(descriptors + length, &count, sizeof count);  // full speed
  std::memcpy(descriptors + length + sizeof count, &count, sizeof count);  // high speed
  length += 2 * sizeof count;
  length += AppendInterface(adapter, false, descriptors + length);
  length += AppendInterface(adapter, true, descriptors + length);
  header.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  header.length = htole32(static_cast<uint32_t>(length));
  // ALL_CTRL_RECIP: the chips' vendor requests are addressed to the device.
  header.flags = htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP);
  std::memcpy(descriptors, &header, sizeof header);
  if (write(ep0, descriptors, length) != static_cast<ssize_t>(length)) return false;
  // The interface's one string, exactly: FunctionFS refuses trailing bytes.
  unsigned char strings[128] = {};
  usb_functionfs_strings_head head = {};
  size_t name_length = std::strlen(adapter.product_name) + 1;
  size_t strings_length = sizeof head + 2 + name_length;
  head.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
  head.length = htole32(static_cast<uint32_t>(strings_length));
  head.str_count = htole32(1);
  head.lang_count = htole32(1);
  std::memcpy(strings, &head, sizeof head);
  const uint16_t language = htole16(0x0409);
  std::memcpy(strings + sizeof head, &language, 2);
  std::memcpy(strings + sizeof head + 2, adapter.product_name, name_length);
  return write(ep0, strings, strings_length) == static_cast<ssize_t>(strings_length);
}

std::string EndpointPath(const UsbAdapter& adapter, int index) {
  return std::string("/dev/ffs-") + adapter.name + "/ep" + std::to_string(index + 1);
}

// A request left unanswered: the host's transfer times out (ftdi_sio's and
// cp210x's after 5 s, ch341's after 1 s) and its next request cancels this
// one. Touching ep0 before then would end it (a read stalls it), so the
// gadget waits out the longest of those timeouts, or until the rig ends
// the silence; the next read then finds the request cancelled (EIDRM), or
// stalls one the host no longer waits for.
void LeaveUnanswered(AdapterState* state) {
  for (long deadline = NowMs() + SilentWaitMs; NowMs() < deadline && state->status_mode == StatusMode::Silent;) {
    usleep(1000);
  }
}

// Reads ep0's next event into `event`; false when ep0 failed otherwise,
// which ends the gadget ("Bail out!" says why: its port is gone for every
// later case). A request left unanswered on purpose ends in one of two
// ways, and either way that SETUP is gone and the next read has the next
// event: the host gives up on it and sends another request, which cancels
// it (EIDRM); or, when the gadget goes back to answering before the host
// sends another, the read finds its SETUP still pending and FunctionFS
// stalls it (EL2HLT); or, on 6.12, when the gadget was pulled off its bus
// while it held the SETUP, the read finds the controller gone (ESHUTDOWN).
bool NextEvent(const UsbAdapter& adapter, int ep0, usb_functionfs_event* event) {
  for (;;) {
    ssize_t got = read(ep0, event, sizeof *event);
    if (got == static_cast<ssize_t>(sizeof *event)) return true;
    if (got < 0 && (errno == EINTR || errno == EIDRM)) continue;
    if (got < 0 && errno == EL2HLT) {
      Note("%s: FunctionFS stalled the SETUP left unanswered (EL2HLT); it is gone, the gadget goes on",
           adapter.name);
      continue;
    }
    if (got < 0 && errno == ESHUTDOWN) {
      Note("%s: the SETUP left unanswered went with the unplug (ESHUTDOWN); the gadget goes on", adapter.name);
      continue;
    }
    BailOut("gadget %s: ep0 read: %s", adapter.name, got < 0 ? std::strerror(errno) : "a short event");
    return false;
  }
}

// Answers the host's control requests for as long as the guest runs.
void ServeControlRequests(const UsbAdapter& adapter, int ep0, AdapterState* state) {
  unsigned char data[4096];
  usb_functionfs_event event;
  while (NextEvent(adapter, ep0, &event)) {
    if (event.type != FUNCTIONFS_SETUP) continue;
    const usb_ctrlrequest& setup = event.u.setup;
    ControlRequest request = {setup.bRequestType, setup.bRequest, le16toh(setup.wValue),
                              le16toh(setup.wIndex), le16toh(setup.wLength), nullptr};
    const int count = ++state->control_requests;
    state->request_log[(count - 1) % AdapterState::RequestLogSize] = {
        .request_type = request.request_type, .request = request.request, .value = request.value, .at_ms = NowMs(),
        .status_request = false};
    if (count == state->hold_at) {
      // Held before its data stage: the host waits, its transfer pending,
      // until the rig unplugs the device (the SETUP is then gone) or moves
      // on; where the rig asks, the request is then answered as any other.
      state->holding = count;
      for (long deadline = NowMs() + 15000; state->hold_at == count && NowMs() < deadline;) usleep(500);
      state->holding = 0;
      if (!state->answer_held) continue;
    }
    bool host_to_device = HostToDevice(request);
    if (host_to_device && request.length > 0) {
      // The data stage first; reading it completes the request.
      size_t wanted = request.length < sizeof data ? request.length : sizeof data;
      if (read(ep0, data, wanted) < 0) continue;
      request.data = data;
    }
    ControlReply reply;
    adapter.answer(request, state, &reply);
    if (reply.kind == ReplyKind::Silent) {
      LeaveUnanswered(state);
      continue;
    }
    if (host_to_device && request.length > 0) continue;
    if (reply.kind == ReplyKind::Stall) {
      // A stall is I/O in the wrong direction (which FunctionFS fails with
      // EL2HLT once it has stalled the SETUP).
      if (host_to_device) {
        (void)write(ep0, data, 0);
      } else {
        (void)read(ep0, data, 0);
      }
      continue;
    }
    if (host_to_device) {
      (void)read(ep0, data, 0);  // the status stage
    } else {
      (void)write(ep0, reply.data, reply.length);
    }
  }
}

void Wake(int) {}

// The status packets: one whenever the lines change (and, for a chip that
// sends them on a period, at least that often). dummy_hcd takes one IN
// packet per controller at once, as a chip's FIFO would, and holds it until
// the host reads; a later packet waits in the endpoint write. One still
// waiting when the lines change is withdrawn (a signal ends the write) and
// the new one sent instead, so that the host's reads end with the chip's
// present state, as from a real chip.
void SendStatusPackets(const UsbAdapter* adapter, AdapterState* state, std::atomic<int>* pending_generation) {
  const std::string path = EndpointPath(*adapter, adapter->status_endpoint);
  int ep_in = -1;
  for (;;) {
    if (ep_in < 0) ep_in = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (ep_in < 0 || state->status_mode != StatusMode::Answer) {
      usleep(1000);
      continue;
    }
    int generation = state->lines_generation;
    unsigned char packet[64];
    size_t length = adapter->status_packet(state->lines, packet);
    *pending_generation = generation;
    ssize_t written = write(ep_in, packet, length);
    *pending_generation = -1;
    if (written < 0) {
      if (errno != EINTR) usleep(5000);
      continue;
    }
    long started = NowMs();
    while (state->lines_generation == generation &&
           (adapter->status_period_ms == 0 || NowMs() - started < adapter->status_period_ms)) {
      usleep(200);
    }
  }
}

// Ends a status packet's wait when it no longer tells the present state.
void WithdrawStalePackets(AdapterState* state, pthread_t sender, std::atomic<int>* pending_generation) {
  for (;;) {
    usleep(500);
    int pending = *pending_generation;
    if (pending >= 0 && (pending != state->lines_generation || state->status_mode != StatusMode::Answer)) {
      pthread_kill(sender, SIGUSR1);
    }
  }
}

// Counts whatever the host sends: nothing, when pinpeek is the sender.
void CountBulkOut(const UsbAdapter* adapter, AdapterState* state) {
  const std::string path = EndpointPath(*adapter, adapter->bulk_out_endpoint);
  int ep_out = -1;
  char buffer[512];
  for (;;) {
    if (ep_out < 0) ep_out = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ssize_t got = ep_out < 0 ? -1 : read(ep_out, buffer, sizeof buffer);
    if (got > 0) {
      state->bulk_out_bytes += got;
    } else {
      usleep(20000);
    }
  }
}

// The gadget's process: its status packets, its bulk-out count and its
// control requests. A bulk-in endpoint that is not the status endpoint
// sends nothing; the host's reads on it wait.
void RunGadget(const UsbAdapter& adapter, int ep0, AdapterState* state) {
  struct sigaction wake = {};
  wake.sa_handler = Wake;  // no SA_RESTART: the signal ends a waiting write
  sigaction(SIGUSR1, &wake, nullptr);
  static std::atomic<int> pending_generation(-1);
  if (adapter.status_endpoint != NoEndpoint) {
    std::thread status(SendStatusPackets, &adapter, state, &pending_generation);
    pthread_t sender = status.native_handle();
    status.detach();
    std::thread(WithdrawStalePackets, state, sender, &pending_generation).detach();
  }
  if (adapter.bulk_out_endpoint >= 0) std::thread(CountBulkOut, &adapter, state).detach();
  ServeControlRequests(adapter, ep0, state);
}

}  // namespace

AdapterState* StartAdapterGadget(const UsbAdapter& adapter, const char* udc) {
  void* shared = mmap(nullptr, sizeof(AdapterState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return nullptr;
  AdapterState* state = new (shared) AdapterState();
  const std::string mount_point = std::string("/dev/ffs-") + adapter.name;
  if (!MakeGadget(adapter.name, adapter.vendor, adapter.product, adapter.release, adapter.product_name,
                  std::string("ffs.") + adapter.name)) {
    return nullptr;
  }
  if (!MakeDirectory(mount_point)) return nullptr;
  if (mount(adapter.name, mount_point.c_str(), "functionfs", 0, nullptr) != 0 && errno != EBUSY) return nullptr;
  pid_t child = fork();
  if (child < 0) return nullptr;
  if (child == 0) {
    int ep0 = open((mount_point + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    if (ep0 < 0 || !WriteFunctionDescriptors(adapter, ep0)) _exit(1);
    state->ready = true;
    RunGadget(adapter, ep0, state);
    _exit(0);
  }
  for (int waited = 0; !state->ready; waited += 10) {
    if (waited > 5000) return nullptr;
    usleep(10000);
  }
  if (!WriteText(std::string(GadgetRoot) + "/" + adapter.name + "/UDC", udc)) return nullptr;
  return state;
}

bool StartAcmGadget(const char* udc) {
  return MakeGadget(AcmGadgetName, "0x1d6b", "0x0104", "0x0100", "CDC ACM lab device", "acm.gs0") &&
         WriteText(std::string(GadgetRoot) + "/" + AcmGadgetName + "/UDC", udc);
}

namespace {

// The gadget's device as the host sees it is below the host controller
// paired with its UDC (dummy_udc.N with dummy_hcd.N): "/dummy_hcd.N/" is in
// the real path of each of its sysfs entries, whatever its driver or IDs.
std::string HostControllerPart(const char* udc) {
  const char* number = std::strrchr(udc, '.');
  return std::string("/dummy_hcd") + (number != nullptr ? number : ".?") + "/";
}

bool BelowController(const std::string& entry, const std::string& controller) {
  char real[PATH_MAX];
  return realpath(entry.c_str(), real) != nullptr && std::strstr(real, controller.c_str()) != nullptr;
}

}  // namespace

bool UnplugAdapter(const char* udc) {
  // Unbinding the gadget from its controller instead can hang in the kernel
  // while one of the gadget's endpoint writes is pending.
  DIR* devices = opendir("/sys/bus/usb/devices");
  if (devices == nullptr) return false;
  const std::string controller = HostControllerPart(udc);
  bool done = false;
  while (dirent* entry = readdir(devices)) {
    // The device itself (B-1), not its root hub (usbB) nor its interfaces (B-1:1.0).
    const std::string name = entry->d_name;
    if (name[0] == '.' || name.compare(0, 3, "usb") == 0 || name.find(':') != std::string::npos) continue;
    const std::string device = "/sys/bus/usb/devices/" + name;
    if (BelowController(device, controller)) {
      done = WriteText(device + "/remove", "1");
      break;
    }
  }
  closedir(devices);
  return done;
}

bool PullGadget(const char* udc) {
  return WriteText(std::string("/sys/class/udc/") + udc + "/soft_connect", "disconnect");
}

bool PlugGadgetBack(const char* gadget, const char* udc) {
  if (access("/lab/replug", F_OK) == 0 && ReadLabFile("/lab/replug") == "soft-connect") {
    return WriteText(std::string("/sys/class/udc/") + udc + "/soft_connect", "connect");
  }
  const std::string binding = std::string(GadgetRoot) + "/" + gadget + "/UDC";
  return WriteText(binding, "\n") && WriteText(binding, udc);
}

int AdapterPortNumber(const char* udc) {
  DIR* ports = opendir("/sys/bus/usb-serial/devices");
  if (ports == nullptr) return -1;
  const std::string controller = HostControllerPart(udc);
  int number = -1;
  while (dirent* entry = readdir(ports)) {
    if (std::sscanf(entry->d_name, "ttyUSB%d", &number) == 1 &&
        BelowController(std::string("/sys/bus/usb-serial/devices/") + entry->d_name, controller)) {
      break;
    }
    number = -1;
  }
  closedir(ports);
  return number;
}
