/*
 * Plays USB devices to a program under umockdev by answering its usbfs ioctls. A bus owns the
 * testbed and its devices; each device registers an ioctl handler for its node and then a text
 * record describing itself. Submitted requests wait in a list until the test completes them, the
 * client discards them or the device is unplugged, and a later reap hands them back. The testbed's
 * thread and the test's thread meet in that list and in the request log, both guarded by the
 * device's mutex, while a separate shared door guards the device's lifetime.
 */
#include "EmulatedUsb.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace usbtest {
namespace {

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  // Two hex digits and the terminating zero; the bytes follow each other without separators.
  char digits[3];
  for (const std::uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text;
}

// Device, configuration, one vendor-specific interface with a bulk IN and a
// bulk OUT endpoint of 512-byte packets (high speed).
std::vector<std::uint8_t> Descriptors(const DeviceSpec& desc) {
  // USB descriptors store 16-bit fields low byte first: 0x1234 goes out as 0x34, 0x12.
  const auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
  const auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
  return {
      0x12,
      0x01,
      0x00,
      0x02,
      0x00,
      0x00,
      0x00,
      0x40,
      lo(desc.vendor),
      hi(desc.vendor),
      lo(desc.product),
      hi(desc.product),
      0x00,
      0x01,
      0x00,
      0x00,
      0x00,
      0x01,  //
      0x09,
      0x02,
      0x20,
      0x00,
      0x01,
      0x01,
      0x00,
      0x80,
      0x32,  //
      0x09,
      0x04,
      0x00,
      0x00,
      0x02,
      0xFF,
      0x00,
      0x00,
      0x00,  //
      0x07,
      0x05,
      desc.bulkIn,
      0x02,
      0x00,
      0x02,
      0x00,  //
      0x07,
      0x05,
      0x02,
      0x02,
      0x00,
      0x02,
      0x00,
  };
}

// A root hub: hub class, one interrupt IN endpoint.
const std::vector<std::uint8_t> kRootHub = {
    0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x6b, 0x1d, 0x02, 0x00, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x01, 0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x00, 0x09, 0x04, 0x00,
    0x00, 0x01, 0x09, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0C,
};

// Builds a record in umockdev's text format. The node is derived from devnum, 2 giving
// bus/usb/001/002, and has to agree with the node the constructor attaches its handler to. The
// doubled backslashes leave a literal \n in the attribute lines, which umockdev unescapes.
std::string DeviceRecord(const std::string& sysname, int devnum,
                         const std::vector<std::uint8_t>& descriptors) {
  char node[32];
  std::snprintf(node, sizeof node, "bus/usb/001/%03d", devnum);
  const std::string path = sysname == "usb1" ? "/devices/usb1" : "/devices/usb1/" + sysname;
  const std::string n = std::to_string(devnum);
  return "P: " + path + "\nN: " + node + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" +
         "E: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=" + n + "\nE: DEVNAME=/dev/" + node +
         "\nA: busnum=1\\n\nA: devnum=" + n + "\\n\nA: bConfigurationValue=1\\n\n" +
         "A: speed=480\\n\nH: descriptors=" + Hex(descriptors) + "\n";
}

void AddRecord(UMockdevTestbed* testbed, const std::string& record) {
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &error)) {
    // A non-fatal failure: the test is marked failed but runs on, and the error is still ours to
    // free.
    ADD_FAILURE() << "umockdev rejected the device: " << error->message;
    g_error_free(error);
  }
}

// The ioctl's argument is a pointer in the client's memory, so the number has to be fetched
// through umockdev; 0 if that fails.
unsigned ArgNumber(UMockdevIoctlData* arg) {
  UMockdevIoctlData* value = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
  unsigned number = 0;
  if (value) {
    std::memcpy(&number, value->data, sizeof number);
    umockdev_ioctl_data_unref(value);
  }
  return number;
}

}  // namespace

EmulatedDevice::EmulatedDevice(UMockdevTestbed* testbed, const DeviceSpec& desc)
    : handler_(umockdev_ioctl_base_new()), door_(std::make_shared<Door>()) {
  door_->device = this;
  // Number 1 belongs to the root hub, so port 1 becomes device 2, named 1-1, at
  // /dev/bus/usb/001/002.
  const int devnum = desc.port + 1;
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
  // The closure keeps its own share of the door until GLib drops it, after
  // any emission still running.
  g_signal_connect_data(
      handler_, "handle-ioctl", G_CALLBACK(&EmulatedDevice::OnIoctl),
      new std::shared_ptr<Door>(door_),
      [](gpointer door, GClosure*) { delete static_cast<std::shared_ptr<Door>*>(door); },
      GConnectFlags{});
  // The handler first, so that the node answers as soon as it exists.
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed, node, handler_, &error)) {
    ADD_FAILURE() << "umockdev_testbed_attach_ioctl: " << error->message;
    g_error_free(error);
  }
  AddRecord(testbed, DeviceRecord("1-" + std::to_string(desc.port), devnum, Descriptors(desc)));
}

// The testbed's thread may still serve the program's descriptor, which
// outlives a test's bus: the door is shut first, waiting out a request
// being handled; later ones are told the device is gone. The lock
// orders this after the testbed thread's last request, which
// ThreadSanitizer cannot follow through umockdev's socket.
EmulatedDevice::~EmulatedDevice() {
  {
    std::lock_guard shut(door_->mutex);
    door_->device = nullptr;
  }
  std::lock_guard lock(mutex_);
  // Requests that were never reaped still hold their two references.
  for (Urb& urb : urbs_) {
    umockdev_ioctl_data_unref(urb.buffer);
    umockdev_ioctl_data_unref(urb.urb);
  }
  g_object_unref(handler_);
}

// Runs on the testbed's thread and must not block: umockdev serialises the
// requests of one open descriptor, reaps included. The answer goes out after
// the lock is released: it lets the client run on, and the test may then
// destroy this device.
gboolean EmulatedDevice::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer door) {
  Door& shared = **static_cast<std::shared_ptr<Door>*>(door);
  // The answer when the door is already shut.
  Answer answer{-1, ENODEV};
  {
    // Held for the whole of Handle: this is what makes the destructor wait for a request in
    // progress.
    std::lock_guard lock(shared.mutex);
    if (shared.device) answer = shared.device->Handle(client);
  }
  umockdev_ioctl_client_complete(client, answer.result, answer.error);
  return TRUE;
}

// Decides the answer but does not send it; OnIoctl does that once the locks are released. A
// failure is -1 with a positive errno. The door's mutex is already held here and mutex_ is taken
// inside it; the destructor takes the two one after the other, never nested.
EmulatedDevice::Answer EmulatedDevice::Handle(UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  std::lock_guard lock(mutex_);
  const auto answer = [](long result, int error) { return Answer{result, error}; };

  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
      // Reaping after a disconnect is promised here and kept by the reap case, which hands out
      // ended requests even when the device is gone.
      const std::uint32_t value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                  USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
      std::memcpy(caps->data, &value, sizeof value);
      umockdev_ioctl_data_unref(caps);
      return answer(0, 0);
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:
      if (gone_) return answer(-1, ENODEV);
      // Tests look these texts up by exact match, so their wording, such as "claim 0", is part of
      // the interface.
      requests_.push_back("claim " + std::to_string(ArgNumber(arg)));
      return answer(0, 0);
    case USBDEVFS_RELEASEINTERFACE:
      if (gone_) return answer(-1, ENODEV);
      requests_.push_back("release " + std::to_string(ArgNumber(arg)));
      changed_.notify_all();
      return answer(0, 0);
    case USBDEVFS_IOCTL:  // reattaching a kernel driver: there is none
      return answer(-1, ENODATA);
    case USBDEVFS_SUBMITURB: {
      if (gone_) return answer(-1, ENODEV);
      UMockdevIoctlData* urb =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(struct usbdevfs_urb), nullptr);
      const auto* fields = reinterpret_cast<const struct usbdevfs_urb*>(urb->data);
      // Follows the buffer pointer inside the client's urb, for as many bytes as the urb says it
      // has.
      UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
          urb, offsetof(struct usbdevfs_urb, buffer), fields->buffer_length, nullptr);
      char text[16];
      std::snprintf(text, sizeof text, "submit %02x", fields->endpoint);
      requests_.push_back(text);
      // Both references pass to the list, to be dropped by the reap or by the destructor.
      urbs_.push_back({urb, buffer, false, 0, {}});
      changed_.notify_all();
      return answer(0, 0);
    }
    case USBDEVFS_DISCARDURB: {
      unsigned long address = 0;
      std::memcpy(&address, arg->data, sizeof address);
      // The client names a urb by its own address, so that is what is compared. One that has
      // already ended no longer matches, and the discard gets EINVAL.
      const auto it = std::find_if(urbs_.begin(), urbs_.end(), [&](const Urb& u) {
        return !u.ended && u.urb->client_addr == address;
      });
      if (it == urbs_.end()) return answer(-1, EINVAL);
      requests_.push_back("discard");
      // Only marked as ended: the client still has to reap it, and finds -ENOENT, the kernel's
      // status for a discarded urb.
      it->ended = true;
      it->status = -ENOENT;
      return answer(0, 0);
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      // Comes before the search, so ended requests stay in the list while reaps fail.
      if (reapError_) return answer(-1, reapError_);
      // Picks the earliest submitted of the ended requests, not the one that ended first.
      const auto it =
          std::find_if(urbs_.begin(), urbs_.end(), [](const Urb& u) { return u.ended; });
      // An unplugged device reports ENODEV only once no ended request is left; until then the
      // client can collect them all.
      if (it == urbs_.end()) return answer(-1, gone_ ? ENODEV : EAGAIN);
      struct usbdevfs_urb fields;
      std::memcpy(&fields, it->urb->data, sizeof fields);
      // Data beyond the client's buffer is cut off: 600 bytes for a 512-byte buffer give an actual
      // length of 512.
      const auto length = static_cast<int>(
          std::min(it->data.size(), static_cast<std::size_t>(fields.buffer_length)));
      fields.status = it->status;
      fields.actual_length = length;
      if (length > 0) umockdev_ioctl_data_update(it->buffer, 0, it->data.data(), length);
      umockdev_ioctl_data_update(it->urb, 0, reinterpret_cast<guint8*>(&fields), sizeof fields);
      UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
      // Hands the client back the address of its own urb, by which it recognises the transfer.
      umockdev_ioctl_data_set_ptr(slot, 0, it->urb);
      umockdev_ioctl_data_unref(slot);
      umockdev_ioctl_data_unref(it->buffer);
      umockdev_ioctl_data_unref(it->urb);
      // Last, since erasing invalidates the iterator used above.
      urbs_.erase(it);
      changed_.notify_all();
      return answer(0, 0);
    }
    default:
      // Logged too, so that a test can see a request this device does not emulate.
      requests_.push_back("unexpected " + std::to_string(request));
      return answer(-1, ENOTTY);
  }
}

// The caller holds mutex_.
std::size_t EmulatedDevice::PendingLocked() const {
  return static_cast<std::size_t>(
      std::count_if(urbs_.begin(), urbs_.end(), [](const Urb& u) { return !u.ended; }));
}

// Waits for exactly this number of requests that have not ended; a higher number does not satisfy
// it.
void EmulatedDevice::WaitPending(std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return PendingLocked() == count; });
}

// Ends the earliest submitted request still pending, so one must have arrived: call WaitPending
// first. With none, the assertion fails the test and returns before the iterator is used. The data
// reaches the client when it reaps.
void EmulatedDevice::Complete(std::vector<std::uint8_t> data, int urbStatus) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(urbs_.begin(), urbs_.end(), [](const Urb& u) { return !u.ended; });
  ASSERT_NE(it, urbs_.end()) << "no read is waiting";
  it->ended = true;
  it->status = urbStatus;
  it->data = std::move(data);
}

void EmulatedDevice::Unplug() {
  std::lock_guard lock(mutex_);
  gone_ = true;
  for (Urb& urb : urbs_) {
    // A request completed or discarded earlier keeps its own status and data.
    if (urb.ended) continue;
    urb.ended = true;
    urb.status = -ESHUTDOWN;
  }
}

// Takes a positive errno, which every reap then returns until 0 is set.
void EmulatedDevice::FailReaps(int error) {
  std::lock_guard lock(mutex_);
  reapError_ = error;
}

// Returns a copy, since the testbed's thread may append at any time.
std::vector<std::string> EmulatedDevice::Requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Position of the first exact match, or -1; comparing two positions shows which request came
// first.
int EmulatedDevice::IndexOf(const std::string& request) {
  const auto all = Requests();
  const auto it = std::find(all.begin(), all.end(), request);
  return it == all.end() ? -1 : static_cast<int>(it - all.begin());
}

// umockdev caches its answer from the first question, which only comes out
// true once a testbed exists.
EmulatedBus::EmulatedBus(bool rootHub)
    : testbed_(umockdev_testbed_new()), active_(umockdev_in_mock_environment()) {
  if (rootHub) AddRecord(testbed_, DeviceRecord("usb1", 1, kRootHub));
}

// The testbed first: its thread is what calls into the devices.
EmulatedBus::~EmulatedBus() {
  g_object_unref(testbed_);
  devices_.clear();
}

// The reference stays valid as more devices are added, because the vector moves only the owning
// pointers.
EmulatedDevice& EmulatedBus::Add(const DeviceSpec& desc) {
  devices_.push_back(std::make_unique<EmulatedDevice>(testbed_, desc));
  return *devices_.back();
}

}  // namespace usbtest
