// SPDX-License-Identifier: MIT
#include "usb_gadget.h"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>

namespace {

// Builds two USB gadgets as configfs directory trees and plays the device side of the FTDI one in
// a forked child. StartFtdiGadget maps the shared state, builds the tree, mounts FunctionFS and
// forks; the child writes its descriptors to ep0, raises `ready`, then answers control requests
// while two threads run the bulk endpoints. Once it sees `ready`, the parent writes the
// controller's name, which makes the device appear to the host. After the fork the two processes
// share only the atomics in FtdiGadget. The ACM gadget needs no child, because a kernel function
// serves it.
const char GadgetRoot[] = "/sys/kernel/config/usb_gadget";
const char FtdiFunctionFs[] = "/dev/ffs-ftdi";

// FTDI vendor requests (bRequest), as ftdi_sio sends them.
constexpr uint8_t FtdiReset = 0x00;
constexpr uint8_t FtdiSetModemControl = 0x01;
constexpr uint8_t FtdiGetModemStatus = 0x05;
constexpr uint8_t FtdiGetLatencyTimer = 0x0A;
constexpr uint8_t FtdiReadEeprom = 0x90;

// The file must already exist, as configfs and sysfs attributes do, and the text must go out in
// one write: a short write counts as failure.
bool WriteText(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t written = write(fd, text.data(), text.size());
  // close may change errno, so the write's own error is put back for the caller.
  int saved = errno;
  close(fd);
  errno = saved;
  return written == static_cast<ssize_t>(text.size());
}

bool MakeDirectory(const std::string& path) {
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

bool MountConfigfs() {
  if (access("/sys/kernel/config/usb_gadget", F_OK) == 0) return true;
  return mount("none", "/sys/kernel/config", "configfs", 0, nullptr) == 0;
}

// A gadget with one configuration holding `function`.
bool MakeGadget(const char* name, const char* vendor, const char* product, const char* release,
                const char* product_name, const char* function) {
  if (!MountConfigfs()) return false;
  std::string gadget = std::string(GadgetRoot) + "/" + name;
  std::string strings = gadget + "/strings/0x409";
  std::string config = gadget + "/configs/c.1";
  std::string function_dir = gadget + "/functions/" + function;
  // The chain stops at the first failure, and its order matters: each mkdir makes the kernel fill
  // in the attribute files that the next writes open, and the link needs both its configuration
  // and its function. EEXIST passes, so a second call can reuse the tree. The gadget is still
  // unbound at the end.
  return MakeDirectory(gadget) && WriteText(gadget + "/idVendor", vendor) &&
         WriteText(gadget + "/idProduct", product) && WriteText(gadget + "/bcdDevice", release) &&
         WriteText(gadget + "/bcdUSB", "0x0200") && MakeDirectory(strings) &&
         WriteText(strings + "/manufacturer", "pinpeek lab") &&
         WriteText(strings + "/product", product_name) &&
         WriteText(strings + "/serialnumber", "LAB00001") && MakeDirectory(config) &&
         MakeDirectory(function_dir) &&
         (symlink(function_dir.c_str(), (config + "/" + function).c_str()) == 0 || errno == EEXIST);
}

// Packed, because these bytes go to the kernel as they lie: 9 for the interface and 7 for each
// endpoint, 23 in all. The audio form of the endpoint descriptor would add 2 bytes to each.
struct __attribute__((packed)) FtdiInterface {
  usb_interface_descriptor interface;
  usb_endpoint_descriptor_no_audio bulk_in;
  usb_endpoint_descriptor_no_audio bulk_out;
};

// The layout FunctionFS parses: the counts follow the header in the order of its flags, then the
// descriptors of each speed. That makes 12 + 4 + 4 + 23 + 23 = 66 bytes, the value of
// header.length.
struct __attribute__((packed)) FtdiDescriptors {
  usb_functionfs_descs_head_v2 header;
  uint32_t fs_count;
  uint32_t hs_count;
  FtdiInterface full_speed;
  FtdiInterface high_speed;
};

// The two speeds differ only in bulk packet size, 64 bytes at full speed and 512 at high speed.
// The endpoint addresses come out as 0x81 (in) and 0x02 (out).
FtdiInterface Interface(uint16_t packet_size) {
  FtdiInterface descriptors = {};
  descriptors.interface.bLength = sizeof descriptors.interface;
  descriptors.interface.bDescriptorType = USB_DT_INTERFACE;
  descriptors.interface.bNumEndpoints = 2;
  descriptors.interface.bInterfaceClass = USB_CLASS_VENDOR_SPEC;
  descriptors.interface.bInterfaceSubClass = 0xFF;
  descriptors.interface.bInterfaceProtocol = 0xFF;
  descriptors.interface.iInterface = 1;
  for (usb_endpoint_descriptor_no_audio* endpoint : {&descriptors.bulk_in, &descriptors.bulk_out}) {
    endpoint->bLength = sizeof *endpoint;
    endpoint->bDescriptorType = USB_DT_ENDPOINT;
    endpoint->bmAttributes = USB_ENDPOINT_XFER_BULK;
    endpoint->wMaxPacketSize = htole16(packet_size);
  }
  descriptors.bulk_in.bEndpointAddress = 1 | USB_DIR_IN;
  descriptors.bulk_out.bEndpointAddress = 2 | USB_DIR_OUT;
  return descriptors;
}

// Descriptors go first and strings second, each in a single write. FunctionFS creates the ep1 and
// ep2 files only after it has accepted both.
bool WriteFunctionDescriptors(int ep0) {
  FtdiDescriptors descriptors = {};
  descriptors.header.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  descriptors.header.length = htole32(sizeof descriptors);
  // ALL_CTRL_RECIP: FTDI's vendor requests are addressed to the device.
  descriptors.header.flags = htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC |
                                     FUNCTIONFS_ALL_CTRL_RECIP);
  // One interface and two endpoints; a descriptor added to FtdiInterface must be counted here too.
  descriptors.fs_count = htole32(3);
  descriptors.hs_count = htole32(3);
  descriptors.full_speed = Interface(64);
  descriptors.high_speed = Interface(512);
  if (write(ep0, &descriptors, sizeof descriptors) != static_cast<ssize_t>(sizeof descriptors)) {
    return false;
  }
  struct __attribute__((packed)) {
    usb_functionfs_strings_head header;
    uint16_t language;
    char interface[10];
  } strings = {};
  strings.header.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
  strings.header.length = htole32(sizeof strings);
  strings.header.str_count = htole32(1);
  strings.header.lang_count = htole32(1);
  strings.language = htole16(0x0409);
  // Nine characters and the NUL fill the array exactly; a text of another length needs another
  // array size, since the copy takes its length from the array.
  std::memcpy(strings.interface, "FT232R UA", sizeof strings.interface);
  return write(ep0, &strings, sizeof strings) == static_cast<ssize_t>(sizeof strings);
}

// Answers the host's control requests for as long as the guest runs.
void ServeControlRequests(int ep0, FtdiGadget* gadget) {
  for (;;) {
    usb_functionfs_event event;
    ssize_t got = read(ep0, &event, sizeof event);
    if (got < 0 && errno == EINTR) continue;
    // An error or a short event ends the service, and the child process with it.
    if (got != static_cast<ssize_t>(sizeof event)) return;
    if (event.type != FUNCTIONFS_SETUP) continue;
    const usb_ctrlrequest& setup = event.u.setup;
    uint16_t value = le16toh(setup.wValue);
    uint16_t length = le16toh(setup.wLength);
    if ((setup.bRequestType & USB_DIR_IN) == 0) {
      // Host to device: record it, then acknowledge the status stage.
      if (setup.bRequest == FtdiSetModemControl) {
        int lines = gadget->modem_control.load();
        // The high byte selects lines and the low byte gives their levels. With both lines up (3),
        // value 0x0200 selects RTS and lowers it: 3 & ~2 leaves 1, DTR alone.
        int mask = value >> 8;  // which lines the request sets
        lines = (lines & ~mask) | (value & mask);
        gadget->modem_control = lines & (FtdiDtr | FtdiRts);
        // Bits only accumulate here, so a short DTR pulse still shows after modem_control is back
        // at 0.
        gadget->modem_control_raised |= lines & (FtdiDtr | FtdiRts);
        ++gadget->modem_control_requests;
      }
      char data[64];
      // This read completes the request even when `length` is 0; the data itself is dropped.
      if (read(ep0, data, length < sizeof data ? length : sizeof data) < 0 && errno == EINTR) continue;
      continue;
    }
    // Device to host: answer, or stall (by doing I/O in the wrong direction).
    unsigned char answer[2] = {0, 0};
    size_t answer_length = 0;
    switch (setup.bRequest) {
      case FtdiGetModemStatus:
        ++gadget->modem_status_requests;
        if (gadget->stall_modem_status) {
          (void)read(ep0, answer, 0);
          continue;
        }
        // Status byte, then line status; the low nibble as the chip sets it.
        answer[0] = static_cast<unsigned char>(gadget->modem_status.load() | 0x01);
        answer[1] = 0x60;  // transmitter empty
        answer_length = 2;
        break;
      case FtdiGetLatencyTimer:
        answer[0] = 16;
        answer_length = 1;
        break;
      case FtdiReadEeprom:
        answer_length = 2;  // a blank EEPROM word: no CBUS pin used as GPIO
        break;
      default:
        (void)read(ep0, answer, 0);  // stall what an FT232R would not answer
        continue;
    }
    // The host may ask for less than the full answer: with a wLength of 1 it gets the modem-status
    // byte alone.
    if (answer_length > length) answer_length = length;
    (void)write(ep0, answer, answer_length);
  }
}

// As a real FT232R does, every bulk-in packet starts with the two status
// bytes; with no data to send, the chip sends them alone every latency
// period.
void SendStatusPackets(FtdiGadget* gadget) {
  const std::string path = std::string(FtdiFunctionFs) + "/ep1";
  int ep_in = -1;
  for (;;) {
    if (ep_in < 0) ep_in = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // The status is loaded anew for each packet, so a line the rig changes reaches the host
    // without a control request. CTS alone (0x10) goes out as 0x11.
    unsigned char packet[2] = {static_cast<unsigned char>(gadget->modem_status.load() | 0x01), 0x60};
    if (ep_in < 0 || write(ep_in, packet, sizeof packet) < 0) {
      usleep(20000);
      continue;
    }
    // Matches the 16 ms that the latency-timer request reports.
    usleep(16000);
  }
}

// Counts whatever the host sends: nothing, when pinpeek is the sender.
void CountBulkOut(FtdiGadget* gadget) {
  const std::string path = std::string(FtdiFunctionFs) + "/ep2";
  int ep_out = -1;
  char buffer[512];
  for (;;) {
    if (ep_out < 0) ep_out = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // A failed open or read, as before the host has configured the device, is tried again after
    // the pause below.
    ssize_t got = ep_out < 0 ? -1 : read(ep_out, buffer, sizeof buffer);
    if (got > 0) {
      gadget->bulk_out_bytes += got;
    } else {
      usleep(20000);
    }
  }
}

}  // namespace

FtdiGadget* StartFtdiGadget(const char* udc) {
  // Mapped shared before the fork; ordinary memory would become a separate copy in each process.
  void* shared = mmap(nullptr, sizeof(FtdiGadget), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return nullptr;
  FtdiGadget* gadget = new (shared) FtdiGadget();
  // 0403:6001 release 6.00: an FT232R, as ftdi_sio tells chips apart.
  if (!MakeGadget("ftdi", "0x0403", "0x6001", "0x0600", "FT232R USB UART", "ffs.ftdi")) return nullptr;
  if (!MakeDirectory(FtdiFunctionFs)) return nullptr;
  // The source name "ftdi" must equal the instance name in "ffs.ftdi", and that function directory
  // must exist before the mount. EBUSY is taken as already mounted.
  if (mount("ftdi", FtdiFunctionFs, "functionfs", 0, nullptr) != 0 && errno != EBUSY) return nullptr;
  pid_t child = fork();
  if (child < 0) return nullptr;
  if (child == 0) {
    int ep0 = open((std::string(FtdiFunctionFs) + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    // _exit keeps the child from running the parent's exit handlers or flushing its copied stdio
    // buffers. The parent learns of this failure only because `ready` stays false.
    if (ep0 < 0 || !WriteFunctionDescriptors(ep0)) _exit(1);
    gadget->ready = true;
    std::thread(SendStatusPackets, gadget).detach();
    std::thread(CountBulkOut, gadget).detach();
    ServeControlRequests(ep0, gadget);
    _exit(0);
  }
  // Polls every 10 ms and gives up after about 5 s. Binding earlier would fail, since FunctionFS
  // has no descriptors to offer yet.
  for (int waited = 0; !gadget->ready; waited += 10) {
    if (waited > 5000) return nullptr;
    usleep(10000);
  }
  if (!WriteText(std::string(GadgetRoot) + "/ftdi/UDC", udc)) return nullptr;
  return gadget;
}

bool StartAcmGadget(const char* udc) {
  return MakeGadget("acm", "0x1d6b", "0x0104", "0x0100", "CDC ACM lab device", "acm.gs0") &&
         WriteText(std::string(GadgetRoot) + "/acm/UDC", udc);
}

bool UnplugFtdiGadget() {
  // The host drops the device, as when its cable is pulled. (Unbinding the
  // gadget from its controller instead can hang in the kernel while the
  // gadget's bulk-in write is pending.)
  DIR* devices = opendir("/sys/bus/usb/devices");
  if (devices == nullptr) return false;
  bool done = false;
  while (dirent* entry = readdir(devices)) {
    std::string device = std::string("/sys/bus/usb/devices/") + entry->d_name;
    char vendor[8] = {}, product[8] = {};
    int fd = open((device + "/idVendor").c_str(), O_RDONLY | O_CLOEXEC);
    // Interface entries, "." and ".." have no idVendor and are passed over.
    if (fd < 0) continue;
    ssize_t got = read(fd, vendor, sizeof vendor - 1);
    close(fd);
    fd = open((device + "/idProduct").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || got <= 0) continue;
    got = read(fd, product, sizeof product - 1);
    close(fd);
    // Four characters are compared because sysfs ends the value with a newline. The first device
    // with this ID pair is the one removed.
    if (got > 0 && std::strncmp(vendor, "0403", 4) == 0 && std::strncmp(product, "6001", 4) == 0) {
      done = WriteText(device + "/remove", "1");
      break;
    }
  }
  closedir(devices);
  return done;
}
