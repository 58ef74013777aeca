#include "UsbBackend.h"

#include "Status.h"
#include "Trace.h"
#include "UsbStatus.h"

#include <aiousb/aiousb.h>
#include <libusb.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace aiousb {
namespace {

std::uint32_t ErrorStatus(int code) {
  return UsbStatus(UsbSource::Error, code);
}

// libusb names both code sets with one function, and 0 with both names.
const char* ErrorName(int code) {
  return code == LIBUSB_SUCCESS ? "LIBUSB_SUCCESS" : libusb_error_name(code);
}
const char* TransferName(libusb_transfer_status status) {
  return status == LIBUSB_TRANSFER_COMPLETED ? "LIBUSB_TRANSFER_COMPLETED"
                                             : libusb_error_name(status);
}

class UsbDevice;

// A libusb context and the one thread that handles its events. Reads wait on
// their own completion, so this thread is the only one inside libusb's event
// loop and an interrupt is enough to stop it. When event handling fails the
// thread says so and tries again after a pause that grows; when it keeps
// failing, the reads in flight end with its status instead of waiting for
// completions that cannot come.
class UsbEvents {
 public:
  explicit UsbEvents(libusb_context* context) : context_(context) {}
  ~UsbEvents() {
    Stop();
    libusb_exit(context_);
  }
  UsbEvents(const UsbEvents&) = delete;
  UsbEvents& operator=(const UsbEvents&) = delete;

  libusb_context* Context() const { return context_; }

  // Starts the thread unless it runs. False when the system refuses it,
  // which is said on the diagnostics, once per refusal.
  bool Start();
  void Stop();

  // The devices whose reads a persistent failure ends.
  void Add(UsbDevice* device) {
    std::lock_guard lock(devicesMutex_);
    devices_.push_back(device);
  }
  void Remove(UsbDevice* device) {
    std::lock_guard lock(devicesMutex_);
    std::erase(devices_, device);
  }

 private:
  // Failures in a row after which the reads in flight are ended; with the
  // pauses between them, about a third of a second of failing.
  static constexpr unsigned kPersistent = 10;
  static constexpr std::chrono::milliseconds kFirstPause{1};
  static constexpr std::chrono::milliseconds kLongestPause{100};

  static void* Main(void* self);
  void Run();
  void FailReads(std::uint32_t status);
  // Waits, unless a stop comes first; false then.
  bool Pause(std::chrono::milliseconds pause);

  libusb_context* const context_;
  std::mutex stateMutex_;  // serialises Start and Stop
  bool running_ = false;   // guarded by stateMutex_
  pthread_t thread_{};     // guarded by stateMutex_
  std::mutex pauseMutex_;
  std::condition_variable stopping_;
  std::atomic<bool> stop_{false};  // written under pauseMutex_
  std::mutex devicesMutex_;        // taken before any device's own locks
  std::vector<UsbDevice*> devices_;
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
        interface_(interface) {
    events_->Add(this);
  }

  ~UsbDevice() override {
    Close();  // still known to the event thread, which may have to end reads
    events_->Remove(this);
    libusb_unref_device(device_);
  }

  std::string Key() const override { return key_; }

  std::uint32_t Open() override { return OpenHandle(); }

  std::uint32_t BulkIn(std::uint8_t endpoint, void* data, std::uint32_t size,
                       std::uint32_t* transferred) override;
  ControlResult AbortPipe(std::uint8_t endpoint) override;
  void Close() override;

  // The event thread gave up: every read in flight ends with this status.
  void FailReads(std::uint32_t status);

 private:
  enum class End { None, Abort, Close };

  // A submitted read. Its transfer reads into the read's own buffer: a read
  // that the event thread gave up on is still libusb's, and may complete
  // after its reader has left with the caller's buffer.
  struct Read {
    Read(UsbDevice* device, std::uint8_t endpoint, std::uint32_t size)
        : device(device),
          transfer(libusb_alloc_transfer(0)),
          buffer(new (std::nothrow) unsigned char[std::max<std::uint32_t>(size, 1)]),
          endpoint(endpoint),
          size(size) {}
    ~Read() {
      if (transfer) libusb_free_transfer(transfer);
    }
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;

    UsbDevice* const device;
    libusb_transfer* const transfer;
    const std::unique_ptr<unsigned char[]> buffer;
    const std::uint8_t endpoint;
    const std::uint32_t size;
    End end = End::None;     // why it was cancelled, if it was
    bool completed = false;  // libusb called back
    bool failed = false;     // ended by the event thread's failure
    bool abandoned = false;  // failed, and its reader has left
    std::uint32_t failStatus = 0;
    libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
    int length = 0;
  };

  static void LIBUSB_CALL OnTransfer(libusb_transfer* transfer);
  std::uint32_t OpenHandle();
  std::uint32_t Submit(std::unique_lock<std::mutex>& lock, std::unique_ptr<Read>& read, void* data,
                       std::uint32_t* transferred);

  const std::shared_ptr<UsbEvents> events_;  // outlives the handle and the device below
  libusb_device* const device_;
  const std::string key_;
  const int interface_;

  std::mutex openMutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  libusb_device_handle* handle_ = nullptr;      // written under both locks
  bool closed_ = false;                         // guarded by mutex_
  unsigned readers_ = 0;                        // guarded by mutex_
  std::list<Read*> inFlight_;                   // guarded by mutex_
  std::list<std::unique_ptr<Read>> abandoned_;  // guarded by mutex_
};

bool UsbEvents::Start() {
  std::lock_guard lock(stateMutex_);
  if (running_) return true;
  if (stop_.load()) return false;
  // The system's own call, so that its reason can be given as it is.
  if (const int rc = pthread_create(&thread_, nullptr, &UsbEvents::Main, this); rc != 0) {
    trace::Line(trace::kNotice,
                "the USB event thread was not started: %s; no devices will be found until a "
                "later rescan starts it",
                std::strerror(rc));
    return false;
  }
  running_ = true;
  return true;
}

void UsbEvents::Stop() {
  std::lock_guard lock(stateMutex_);
  {
    std::lock_guard pause(pauseMutex_);
    stop_.store(true);
  }
  if (!running_) return;
  stopping_.notify_all();
  // Sticky until the loop sees it, so it is not lost if the thread is
  // between two calls.
  libusb_interrupt_event_handler(context_);
  pthread_join(thread_, nullptr);
  running_ = false;
}

void* UsbEvents::Main(void* self) {
  static_cast<UsbEvents*>(self)->Run();
  return nullptr;
}

bool UsbEvents::Pause(std::chrono::milliseconds pause) {
  std::unique_lock lock(pauseMutex_);
  return !stopping_.wait_for(lock, pause, [this] { return stop_.load(); });
}

void UsbEvents::Run() {
  unsigned failures = 0;
  auto pause = kFirstPause;
  while (!stop_.load()) {
    const int rc = libusb_handle_events_completed(context_, nullptr);
    // A signal that breaks the wait is no failure.
    if (rc == LIBUSB_SUCCESS || rc == LIBUSB_ERROR_INTERRUPTED) {
      if (failures) {
        trace::Line(failures >= kPersistent ? trace::kNotice : trace::kWarning,
                    "USB event handling works again after %u failures", failures);
        failures = 0;
        pause = kFirstPause;
      }
      continue;
    }
    ++failures;
    const std::uint32_t status = ErrorStatus(rc);
    if (failures == 1) {
      trace::Line(trace::kError, "USB event handling failed: %s; trying again",
                  libusb_error_name(rc));
    } else if (failures == kPersistent) {
      trace::Line(trace::kNotice,
                  "USB event handling failed %u times in a row (%s): reads in flight end with "
                  "status %u until it works again",
                  failures, libusb_error_name(rc), status);
    }
    if (failures >= kPersistent) FailReads(status);
    if (!Pause(pause)) break;
    pause = std::min(pause * 2, kLongestPause);
  }
}

void UsbEvents::FailReads(std::uint32_t status) {
  std::lock_guard lock(devicesMutex_);
  for (UsbDevice* device : devices_) device->FailReads(status);
}

void LIBUSB_CALL UsbDevice::OnTransfer(libusb_transfer* transfer) {
  auto& read = *static_cast<Read*>(transfer->user_data);
  UsbDevice& self = *read.device;
  std::unique_ptr<Read> orphan;
  {
    std::lock_guard lock(self.mutex_);
    read.status = transfer->status;
    read.length = transfer->actual_length;
    read.completed = true;
    trace::Line(trace::kDetail, "%s: transfer %p completes: %s, %d bytes%s", self.key_.c_str(),
                static_cast<void*>(transfer), TransferName(transfer->status),
                transfer->actual_length, read.abandoned ? " (its reader has left)" : "");
    if (read.abandoned) {
      for (auto it = self.abandoned_.begin(); it != self.abandoned_.end(); ++it) {
        if (it->get() != &read) continue;
        orphan = std::move(*it);
        self.abandoned_.erase(it);
        break;
      }
    } else {
      // Under the lock: once it is released the reader may free the
      // transfer and leave.
      self.changed_.notify_all();
    }
  }
  // orphan, if any, goes here: freeing a transfer in its callback is allowed.
}

std::uint32_t UsbDevice::OpenHandle() {
  // Once open, reads never wait on openMutex_, which a slow open or close holds.
  auto ready = [this]() -> std::optional<std::uint32_t> {
    std::lock_guard lock(mutex_);
    if (closed_) return ERROR_INVALID_HANDLE;
    if (handle_) return ERROR_SUCCESS;
    return std::nullopt;
  };
  if (const auto status = ready()) return *status;
  std::lock_guard open(openMutex_);
  if (const auto status = ready()) return *status;
  libusb_device_handle* handle = nullptr;
  if (const int rc = libusb_open(device_, &handle); rc != LIBUSB_SUCCESS) {
    trace::Line(trace::kError, "%s: libusb_open: %s", key_.c_str(), libusb_error_name(rc));
    return ErrorStatus(rc);
  }
  // Where libusb can detach a kernel driver it does so on the claim and
  // reattaches it on release; elsewhere this answers NOT_SUPPORTED and the
  // claim alone says whether the interface is free.
  libusb_set_auto_detach_kernel_driver(handle, 1);
  if (const int rc = libusb_claim_interface(handle, interface_); rc != LIBUSB_SUCCESS) {
    trace::Line(trace::kError, "%s: libusb_claim_interface(%d): %s", key_.c_str(), interface_,
                libusb_error_name(rc));
    libusb_close(handle);
    return ErrorStatus(rc);
  }
  trace::Line(trace::kDetail, "%s: opened, interface %d claimed", key_.c_str(), interface_);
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
  std::unique_ptr<Read> read;
  if (status == ERROR_SUCCESS) {
    read.reset(new (std::nothrow) Read(this, endpoint, size));
    if (!read || !read->transfer || !read->buffer) status = ERROR_NOT_ENOUGH_MEMORY;
  }

  std::unique_lock lock(mutex_);
  if (closed_) {
    status = ERROR_OPERATION_ABORTED;
  } else if (status == ERROR_SUCCESS) {
    status = Submit(lock, read, data, transferred);
  }
  if (--readers_ == 0) changed_.notify_all();
  lock.unlock();
  return status;  // read, unless abandoned, and its transfer go here
}

// With mutex_ held: submitting and entering inFlight_ is one step for
// AbortPipe, Close and FailReads, so none of them can miss the read.
std::uint32_t UsbDevice::Submit(std::unique_lock<std::mutex>& lock, std::unique_ptr<Read>& owned,
                                void* data, std::uint32_t* transferred) {
  Read& read = *owned;
  libusb_fill_bulk_transfer(read.transfer, handle_, read.endpoint, read.buffer.get(),
                            static_cast<int>(read.size), &UsbDevice::OnTransfer, &read, 0);
  if (const int rc = libusb_submit_transfer(read.transfer); rc != LIBUSB_SUCCESS) {
    trace::Line(trace::kError, "%s: libusb_submit_transfer on 0x%02X: %s", key_.c_str(),
                read.endpoint, libusb_error_name(rc));
    return ErrorStatus(rc);
  }
  trace::Line(trace::kDetail, "%s: transfer %p submitted on 0x%02X for %u bytes", key_.c_str(),
              static_cast<void*>(read.transfer), read.endpoint, read.size);
  const auto entry = inFlight_.insert(inFlight_.end(), &read);
  changed_.wait(lock, [&] { return read.completed || read.failed; });
  inFlight_.erase(entry);

  if (!read.completed) {
    // libusb still has the transfer: it stays until its callback comes or
    // the handle is closed.
    read.abandoned = true;
    abandoned_.push_back(std::move(owned));
    return read.failStatus;
  }
  // A cancelled transfer may still have received some bytes.
  *transferred = static_cast<std::uint32_t>(read.length);
  if (read.length > 0) std::memcpy(data, read.buffer.get(), static_cast<std::size_t>(read.length));
  if (read.status == LIBUSB_TRANSFER_CANCELLED && read.end == End::Abort) return ERROR_SUCCESS;
  return UsbStatus(UsbSource::Transfer, read.status);
}

ControlResult UsbDevice::AbortPipe(std::uint8_t endpoint) {
  std::lock_guard lock(mutex_);
  if (closed_) return {false, ERROR_INVALID_HANDLE};
  ControlResult result;
  for (Read* read : inFlight_) {
    if (read->endpoint != endpoint || read->end != End::None || read->failed) continue;
    read->end = End::Abort;
    const int rc = libusb_cancel_transfer(read->transfer);
    trace::Line(trace::kDetail, "%s: transfer %p cancelled for the abort: %s", key_.c_str(),
                static_cast<void*>(read->transfer), ErrorName(rc));
    // NOT_FOUND: it completed meanwhile and its reader is about to see that.
    if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_NOT_FOUND && result.ok) {
      trace::Line(trace::kError, "%s: libusb_cancel_transfer: %s", key_.c_str(),
                  libusb_error_name(rc));
      result = {false, ErrorStatus(rc)};
    }
  }
  return result;
}

void UsbDevice::FailReads(std::uint32_t status) {
  std::lock_guard lock(mutex_);
  unsigned ended = 0;
  for (Read* read : inFlight_) {
    if (read->completed || read->failed) continue;
    read->failed = true;
    read->failStatus = status;
    ++ended;
    // Lets the kernel stop it; a completion that still comes is freed then.
    libusb_cancel_transfer(read->transfer);
  }
  if (ended) {
    trace::Line(trace::kError, "%s: %u %s with status %u", key_.c_str(), ended,
                ended == 1 ? "read in flight ends" : "reads in flight end", status);
    changed_.notify_all();
  }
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
      const int rc = libusb_cancel_transfer(read->transfer);
      trace::Line(trace::kDetail, "%s: transfer %p cancelled for the close: %s", key_.c_str(),
                  static_cast<void*>(read->transfer), ErrorName(rc));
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
    // Fails harmlessly once unplugged; said all the same.
    if (const int rc = libusb_release_interface(handle, interface_); rc != LIBUSB_SUCCESS) {
      trace::Line(trace::kWarning, "%s: libusb_release_interface(%d): %s", key_.c_str(), interface_,
                  libusb_error_name(rc));
    }
    libusb_close(handle);
    trace::Line(trace::kDetail, "%s: closed", key_.c_str());
  }
  // libusb forgot the abandoned transfers with the handle: no callback comes.
  std::list<std::unique_ptr<Read>> orphans;
  {
    std::lock_guard lock(mutex_);
    orphans.swap(abandoned_);
  }
}

// The interface whose default setting has the bulk IN endpoint 0x86. Other
// alternate settings are not looked at: the device is used as it comes up.
std::optional<int> BulkInInterface(libusb_device* device) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS) {
    if (const int rc = libusb_get_config_descriptor(device, 0, &config); rc != LIBUSB_SUCCESS) {
      trace::Line(trace::kWarning, "usb: device %u-%u skipped: no configuration descriptor: %s",
                  libusb_get_bus_number(device), libusb_get_device_address(device),
                  libusb_error_name(rc));
      return std::nullopt;
    }
  }
  std::optional<int> found;
  for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
    const libusb_interface& interface = config->interface[i];
    if (interface.num_altsetting < 1) continue;
    const libusb_interface_descriptor& setting = interface.altsetting[0];
    for (int e = 0; e < setting.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
      if (endpoint.bEndpointAddress == AIOUSB_BULK_IN_PIPE &&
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
  std::atomic<bool> saidNoBus_{false};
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
  // Without its event thread no read could end: no devices until it runs.
  if (!events_->Start()) return {};
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(events_->Context(), &list);
  if (count < 0) {
    trace::Line(trace::kNotice, "the list of USB devices failed: %s; no devices will be found",
                libusb_error_name(static_cast<int>(count)));
    return {};
  }
  // Every USB bus has its root hub: a list without one means no USB at all.
  if (count == 0 && !saidNoBus_.exchange(true)) {
    trace::Line(trace::kNotice,
                "this system has no USB bus that libusb can see; no devices will "
                "be found");
  } else if (count > 0) {
    saidNoBus_.store(false);
  }

  std::vector<Candidate> candidates;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device* device = list[i];
    libusb_device_descriptor descriptor{};
    if (const int rc = libusb_get_device_descriptor(device, &descriptor); rc != LIBUSB_SUCCESS) {
      trace::Line(trace::kWarning, "usb: device %u-%u skipped: no device descriptor: %s",
                  libusb_get_bus_number(device), libusb_get_device_address(device),
                  libusb_error_name(rc));
      continue;
    }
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
  trace::Line(trace::kDetail, "usb: scan finds %zu candidates among %zd devices", found.size(),
              count);
  return found;
}

// libusb's levels, error to debug, are ours from 1 to 4.
int LibusbLevel(int level) {
  switch (level) {
    case trace::kError:
      return LIBUSB_LOG_LEVEL_ERROR;
    case trace::kWarning:
      return LIBUSB_LOG_LEVEL_WARNING;
    case trace::kCall:
      return LIBUSB_LOG_LEVEL_INFO;
    default:
      return LIBUSB_LOG_LEVEL_DEBUG;
  }
}

// libusb's own log, one message a call, into ours at the matching level.
void LIBUSB_CALL OnLibusbLog(libusb_context*, enum libusb_log_level level, const char* text) {
  std::string_view message(text);
  // Its banner for debug output, and its own time and thread: ours say that.
  if (message.starts_with("[timestamp]") || message.starts_with("---")) return;
  if (const auto own = message.find("libusb: "); own != std::string_view::npos) {
    message.remove_prefix(own);
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.remove_suffix(1);
  }
  const int ours = level == LIBUSB_LOG_LEVEL_ERROR     ? trace::kError
                   : level == LIBUSB_LOG_LEVEL_WARNING ? trace::kWarning
                   : level == LIBUSB_LOG_LEVEL_INFO    ? trace::kCall
                                                       : trace::kDetail;
  trace::Line(ours, "%.*s", static_cast<int>(message.size()), message.data());
}

class NoDevices final : public Backend {
 public:
  std::vector<std::shared_ptr<Device>> Scan() override { return {}; }
};

}  // namespace

std::unique_ptr<Backend> MakeUsbBackend(const UsbSettings& settings) {
  if (trace::On(trace::kError)) libusb_set_log_cb(nullptr, &OnLibusbLog, LIBUSB_LOG_CB_GLOBAL);
  libusb_context* context = nullptr;
  if (const int rc = libusb_init(&context); rc != LIBUSB_SUCCESS) {
    trace::Line(trace::kNotice, "USB is not available: %s; no devices will be found",
                libusb_strerror(rc));
    return std::make_unique<NoDevices>();
  }
  for (int level = trace::kMaxLevel; level >= trace::kError; --level) {
    if (!trace::On(level)) continue;
    libusb_set_option(context, LIBUSB_OPTION_LOG_LEVEL, LibusbLevel(level));
    break;
  }
  return std::make_unique<UsbBackend>(std::make_shared<UsbEvents>(context), settings);
}

}  // namespace aiousb
