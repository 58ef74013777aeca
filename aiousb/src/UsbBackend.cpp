#include "UsbBackend.h"

#include "Status.h"
#include "UsbStatus.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <iostream>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace aiousb {
namespace {

constexpr std::uint8_t kBulkIn = 0x86;

std::uint32_t ErrorStatus(int code) {
  return UsbStatus(UsbSource::Error, code);
}

// A libusb context and the one thread that handles its events. Reads wait on
// their own completion, so this thread is the only one inside libusb's event
// loop and an interrupt is enough to stop it.
class UsbEvents {
 public:
  explicit UsbEvents(libusb_context* context) : context_(context), thread_([this] { Run(); }) {}
  ~UsbEvents() {
    Stop();
    libusb_exit(context_);
  }
  UsbEvents(const UsbEvents&) = delete;
  UsbEvents& operator=(const UsbEvents&) = delete;

  libusb_context* Context() const { return context_; }

  void Stop() {
    std::lock_guard lock(stopMutex_);
    if (!thread_.joinable()) return;
    stop_.store(true);
    // Sticky until the loop sees it, so it is not lost if the thread is
    // between two calls.
    libusb_interrupt_event_handler(context_);
    thread_.join();
  }

 private:
  void Run() {
    while (!stop_.load()) libusb_handle_events_completed(context_, nullptr);
  }

  libusb_context* const context_;
  std::atomic<bool> stop_{false};
  std::mutex stopMutex_;
  std::thread thread_;
};

// One device as a scan found it. Two locks: openMutex_ serialises opening and
// releasing the handle and is held across libusb calls that may take the
// event lock (libusb_close does); mutex_ guards the reads and is what the
// completion callback takes on the event thread, so it is never held across
// such calls.
class UsbDevice final : public Device {
 public:
  UsbDevice(std::shared_ptr<UsbEvents> events, libusb_device* device, std::string key,
            int interface)
      : events_(std::move(events)),
        device_(libusb_ref_device(device)),
        key_(std::move(key)),
        interface_(interface) {}

  ~UsbDevice() override {
    Close();
    libusb_unref_device(device_);
  }

  std::string Key() const override { return key_; }

  std::uint32_t Open() override { return OpenHandle(); }

  std::uint32_t BulkIn(std::uint8_t endpoint, void* data, std::uint32_t size,
                       std::uint32_t* transferred) override;
  ControlResult AbortPipe(std::uint8_t endpoint) override;
  void Close() override;

 private:
  enum class End { None, Abort, Close };

  // A submitted read; lives on the reading thread's stack until it is done.
  struct Read {
    UsbDevice* device;
    libusb_transfer* transfer;
    std::uint8_t endpoint;
    End end = End::None;  // why it was cancelled, if it was
    bool done = false;
    libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
    int length = 0;
  };

  static void LIBUSB_CALL OnTransfer(libusb_transfer* transfer);
  std::uint32_t OpenHandle();
  std::uint32_t Submit(std::unique_lock<std::mutex>& lock, Read& read, std::uint32_t* transferred);

  const std::shared_ptr<UsbEvents> events_;  // outlives the handle and the device below
  libusb_device* const device_;
  const std::string key_;
  const int interface_;

  std::mutex openMutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  libusb_device_handle* handle_ = nullptr;  // written under both locks
  bool closed_ = false;                     // guarded by mutex_
  unsigned readers_ = 0;                    // guarded by mutex_
  std::list<Read*> inFlight_;               // guarded by mutex_
};

void LIBUSB_CALL UsbDevice::OnTransfer(libusb_transfer* transfer) {
  auto& read = *static_cast<Read*>(transfer->user_data);
  UsbDevice& self = *read.device;
  std::lock_guard lock(self.mutex_);
  read.status = transfer->status;
  read.length = transfer->actual_length;
  read.done = true;
  // Under the lock: once it is released the reader may free the transfer
  // and leave.
  self.changed_.notify_all();
}

std::uint32_t UsbDevice::OpenHandle() {
  std::lock_guard open(openMutex_);
  {
    std::lock_guard lock(mutex_);
    if (closed_) return ERROR_INVALID_HANDLE;
    if (handle_) return ERROR_SUCCESS;
  }
  libusb_device_handle* handle = nullptr;
  if (const int rc = libusb_open(device_, &handle); rc != LIBUSB_SUCCESS) return ErrorStatus(rc);
  // Where libusb can detach a kernel driver it does so on the claim and
  // reattaches it on release; elsewhere this answers NOT_SUPPORTED and the
  // claim alone says whether the interface is free.
  libusb_set_auto_detach_kernel_driver(handle, 1);
  if (const int rc = libusb_claim_interface(handle, interface_); rc != LIBUSB_SUCCESS) {
    libusb_close(handle);
    return ErrorStatus(rc);
  }
  std::lock_guard lock(mutex_);
  handle_ = handle;
  return ERROR_SUCCESS;
}

std::uint32_t UsbDevice::BulkIn(std::uint8_t endpoint, void* data, std::uint32_t size,
                                std::uint32_t* transferred) {
  *transferred = 0;
  if ((endpoint & LIBUSB_ENDPOINT_IN) == 0 || (data == nullptr && size != 0) || size > INT_MAX) {
    return ERROR_INVALID_PARAMETER;
  }
  {
    std::lock_guard lock(mutex_);
    if (closed_) return ERROR_OPERATION_ABORTED;
    ++readers_;  // holds Close until this read has left
  }
  std::uint32_t status = OpenHandle();
  libusb_transfer* transfer = status == ERROR_SUCCESS ? libusb_alloc_transfer(0) : nullptr;
  if (status == ERROR_SUCCESS && transfer == nullptr) status = ERROR_NOT_ENOUGH_MEMORY;

  std::unique_lock lock(mutex_);
  if (closed_) {
    status = ERROR_OPERATION_ABORTED;
  } else if (status == ERROR_SUCCESS) {
    libusb_fill_bulk_transfer(transfer, handle_, endpoint, static_cast<unsigned char*>(data),
                              static_cast<int>(size), &UsbDevice::OnTransfer, nullptr, 0);
    Read read{this, transfer, endpoint};
    transfer->user_data = &read;
    status = Submit(lock, read, transferred);
  }
  if (--readers_ == 0) changed_.notify_all();
  lock.unlock();
  if (transfer) libusb_free_transfer(transfer);
  return status;
}

// With mutex_ held: submitting and entering inFlight_ is one step for
// AbortPipe and Close, so neither can miss the read.
std::uint32_t UsbDevice::Submit(std::unique_lock<std::mutex>& lock, Read& read,
                                std::uint32_t* transferred) {
  if (const int rc = libusb_submit_transfer(read.transfer); rc != LIBUSB_SUCCESS) {
    return ErrorStatus(rc);
  }
  const auto entry = inFlight_.insert(inFlight_.end(), &read);
  changed_.wait(lock, [&] { return read.done; });
  inFlight_.erase(entry);

  // A cancelled transfer may still have received some bytes.
  *transferred = static_cast<std::uint32_t>(read.length);
  if (read.status == LIBUSB_TRANSFER_CANCELLED && read.end == End::Abort) return ERROR_SUCCESS;
  return UsbStatus(UsbSource::Transfer, read.status);
}

ControlResult UsbDevice::AbortPipe(std::uint8_t endpoint) {
  std::lock_guard lock(mutex_);
  if (closed_) return {false, ERROR_INVALID_HANDLE};
  ControlResult result;
  for (Read* read : inFlight_) {
    if (read->endpoint != endpoint || read->end != End::None) continue;
    read->end = End::Abort;
    const int rc = libusb_cancel_transfer(read->transfer);
    // NOT_FOUND: it completed meanwhile and its reader is about to see that.
    if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_NOT_FOUND && result.ok) {
      result = {false, ErrorStatus(rc)};
    }
  }
  return result;
}

void UsbDevice::Close() {
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    for (Read* read : inFlight_) {
      if (read->end == End::Close) continue;
      read->end = End::Close;
      // A failed cancel means the transfer is already ending (completed, or
      // the device is gone and libusb ends it), so the wait below still ends.
      libusb_cancel_transfer(read->transfer);
    }
    changed_.wait(lock, [this] { return readers_ == 0; });
  }
  std::lock_guard open(openMutex_);
  libusb_device_handle* handle = nullptr;
  {
    std::lock_guard lock(mutex_);
    handle = std::exchange(handle_, nullptr);
  }
  if (handle) {
    libusb_release_interface(handle, interface_);  // fails harmlessly once unplugged
    libusb_close(handle);
  }
}

// The interface whose default setting has the bulk IN endpoint 0x86. Other
// alternate settings are not looked at: the device is used as it comes up.
std::optional<int> BulkInInterface(libusb_device* device) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS &&
      libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS) {
    return std::nullopt;
  }
  std::optional<int> found;
  for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
    const libusb_interface& interface = config->interface[i];
    if (interface.num_altsetting < 1) continue;
    const libusb_interface_descriptor& setting = interface.altsetting[0];
    for (int e = 0; e < setting.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
      if (endpoint.bEndpointAddress == kBulkIn &&
          (endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK) {
        found = setting.bInterfaceNumber;
        break;
      }
    }
  }
  libusb_free_config_descriptor(config);
  return found;
}

class UsbBackend final : public Backend {
 public:
  UsbBackend(std::shared_ptr<UsbEvents> events, const UsbSettings& settings)
      : events_(std::move(events)), settings_(settings) {}

  // Devices may outlive the backend (a handle keeps one); they are closed
  // here so that no read is left waiting on the stopped event thread.
  ~UsbBackend() override {
    std::vector<std::shared_ptr<UsbDevice>> alive;
    {
      std::lock_guard lock(mutex_);
      for (const auto& made : made_) {
        if (auto device = made.lock()) alive.push_back(std::move(device));
      }
    }
    for (const auto& device : alive) device->Close();
    events_->Stop();
  }

  std::vector<std::shared_ptr<Device>> Scan() override;

 private:
  struct Candidate {
    std::uint8_t bus;
    std::vector<std::uint8_t> ports;
    std::uint8_t address;
    libusb_device* device;
    int interface;
  };

  static std::string KeyOf(const Candidate& c);

  const std::shared_ptr<UsbEvents> events_;
  const UsbSettings settings_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<UsbDevice>> made_;  // guarded by mutex_
};

// Bus and port path name the socket; the address changes when the device is
// plugged in again, so a replugged device gets a fresh slot object.
std::string UsbBackend::KeyOf(const Candidate& c) {
  std::string key = "usb:" + std::to_string(c.bus) + "-";
  for (std::size_t i = 0; i < c.ports.size(); ++i) {
    if (i) key += '.';
    key += std::to_string(c.ports[i]);
  }
  return key + "@" + std::to_string(c.address);
}

std::vector<std::shared_ptr<Device>> UsbBackend::Scan() {
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(events_->Context(), &list);
  if (count < 0) return {};

  std::vector<Candidate> candidates;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device* device = list[i];
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) continue;
    if (settings_.vendor && descriptor.idVendor != *settings_.vendor) continue;
    if (settings_.product && descriptor.idProduct != *settings_.product) continue;
    const std::optional<int> interface = BulkInInterface(device);
    if (!interface) continue;
    std::uint8_t ports[8];  // USB allows at most 7 tiers below the root
    const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    candidates.push_back({libusb_get_bus_number(device),
                          std::vector<std::uint8_t>(ports, ports + std::max(depth, 0)),
                          libusb_get_device_address(device), device, *interface});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.bus, a.ports, a.address) < std::tie(b.bus, b.ports, b.address);
  });

  std::vector<std::shared_ptr<Device>> found;
  std::lock_guard lock(mutex_);
  std::erase_if(made_, [](const auto& made) { return made.expired(); });
  for (const Candidate& c : candidates) {
    auto device = std::make_shared<UsbDevice>(events_, c.device, KeyOf(c), c.interface);
    made_.push_back(device);
    found.push_back(std::move(device));
  }
  libusb_free_device_list(list, 1);
  return found;
}

class NoDevices final : public Backend {
 public:
  std::vector<std::shared_ptr<Device>> Scan() override { return {}; }
};

}  // namespace

std::unique_ptr<Backend> MakeUsbBackend(const UsbSettings& settings) {
  libusb_context* context = nullptr;
  if (const int rc = libusb_init(&context); rc != LIBUSB_SUCCESS) {
    std::cerr << "aiousb: USB is not available: " << libusb_strerror(rc)
              << "; no devices will be found\n";
    return std::make_unique<NoDevices>();
  }
  return std::make_unique<UsbBackend>(std::make_shared<UsbEvents>(context), settings);
}

}  // namespace aiousb
