/*
 * Simulates bulk IN devices in memory, with timed data blocks and injected faults in place of real
 * transfers. A scan wraps the hardware still present in fresh device objects, and those made for
 * the same hardware share its mutex, condition variable, abort count, unplug time and block
 * schedule. A read registers itself under the mutex, then sleeps on the condition variable until a
 * block falls due or an abort, a close or the unplug ends it. Closing concerns one device object,
 * while aborts and unplugging reach the reads of every device on that hardware.
 */
#include "SimBackend.h"

#include "Status.h"
#include "Trace.h"

#include <aiousb/aiousb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace aiousb {

using Clock = std::chrono::steady_clock;

// The simulated hardware itself. It outlives scans: every scan hands out a
// new SimDevice for the same hardware, as a real bus would.
class SimHardware {
 public:
  SimHardware(unsigned number, const SimSettings& settings)
      : number_(number), s_(settings), draws_(settings.faults.seed) {}

  unsigned Number() const { return number_; }
  // Takes mutex_ itself, so the caller must not hold it. The deadline is checked here as well as
  // in Wait, so a scan after it drops the device even if no read was there to notice.
  bool Present() {
    std::lock_guard lock(mutex_);
    if (unplugAt_ && Clock::now() >= *unplugAt_) unplugged_ = true;
    return !unplugged_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // A read ends when this differs from the value it saw on entry: one that came in at 3 ends once
  // an abort makes it 4, while a read begun after that abort records 4 and waits.
  std::uint64_t abortEpoch_ = 0;
  bool unplugged_ = false;
  std::optional<Clock::time_point> unplugAt_;
  // Empty until the first streaming read; shared, so the rate holds for the hardware and not for
  // each reader.
  std::optional<Clock::time_point> nextBlock_;
  std::uint8_t fill_ = 0;
  unsigned waiting_ = 0;  // reads inside Wait, across all its devices
  // Whether the abort-ignored fault strikes this abort: the draws follow
  // the seed, one for every abort the hardware gets, so a run repeats.
  bool IgnoresAbort() {
    // Call with mutex_ held. 0 and 1 are settled without a draw; with 4, a draw of 12 ignores the
    // abort and 13 does not.
    const std::uint32_t oneIn = s_.faults.abortIgnoredOneIn;
    if (oneIn <= 1) return oneIn == 1;
    return draws_() % oneIn == 0;
  }

  const unsigned number_;
  const SimSettings s_;
  // A generator the standard defines bit for bit, so that a seed names the
  // same aborts everywhere.
  std::mt19937_64 draws_;  // guarded by mutex_
};

namespace {

class SimDevice final : public Device {
 public:
  explicit SimDevice(std::shared_ptr<SimHardware> hw) : hw_(std::move(hw)) {}

  std::string Key() const override { return "sim:" + std::to_string(hw_->Number()); }

  std::uint32_t Open() override {
    const unsigned number = hw_->Number();
    if (hw_->s_.faults.handleError) {
      trace::Line(trace::kDetail, "sim:%u: open fails with %u (handle-error fault)", number,
                  *hw_->s_.faults.handleError);
      return *hw_->s_.faults.handleError;
    }
    std::lock_guard lock(hw_->mutex_);
    if (closed_) return ERROR_INVALID_HANDLE;
    if (hw_->unplugged_) return ERROR_DEVICE_NOT_CONNECTED;
    trace::Line(trace::kDetail, "sim:%u: open", number);
    return ERROR_SUCCESS;
  }

  std::uint32_t BulkIn(std::uint8_t endpoint, void* data, std::uint32_t size,
                       std::uint32_t* transferred) override {
    *transferred = 0;
    SimHardware& hw = *hw_;
    std::unique_lock lock(hw.mutex_);
    if (closed_) return ERROR_OPERATION_ABORTED;
    if (hw.unplugged_) return ERROR_DEVICE_NOT_CONNECTED;
    if (endpoint != AIOUSB_BULK_IN_PIPE || (data == nullptr && size != 0))
      return ERROR_INVALID_PARAMETER;
    if (hw.s_.faults.readError) {
      trace::Line(trace::kDetail, "sim:%u: read fails with %u (read-error fault)", hw.Number(),
                  *hw.s_.faults.readError);
      return *hw.s_.faults.readError;
    }

    const auto now = Clock::now();
    // Only the first read to get this far starts the countdown; reads refused above leave it
    // unset.
    if (hw.s_.faults.unplugAfterMs && !hw.unplugAt_) {
      hw.unplugAt_ = now + std::chrono::milliseconds(*hw.s_.faults.unplugAfterMs);
      trace::Line(trace::kDetail, "sim:%u: unplugs in %u ms (unplug fault)", hw.Number(),
                  *hw.s_.faults.unplugAfterMs);
    }
    const std::uint64_t epoch = hw.abortEpoch_;
    // readers_ counts this object's reads, which Close waits for; waiting_ counts those of all
    // objects on the hardware.
    ++readers_;
    ++hw.waiting_;
    const std::uint32_t status =
        Wait(lock, epoch, static_cast<std::uint8_t*>(data), size, transferred);
    --hw.waiting_;
    if (--readers_ == 0) hw.changed_.notify_all();
    return status;
  }

  ControlResult AbortPipe(std::uint8_t endpoint) override {
    const SimFaults& faults = hw_->s_.faults;
    if (endpoint != AIOUSB_BULK_IN_PIPE) return {false, ERROR_INVALID_PARAMETER};
    const unsigned number = hw_->Number();
    if (faults.abortError) {
      trace::Line(trace::kDetail, "sim:%u: abort fails with last error %u (abort-error fault)",
                  number, *faults.abortError);
      return {false, *faults.abortError};
    }
    if (faults.abortDelayMs) {
      // A slow driver: the request waits, reads go on starting meanwhile.
      trace::Line(trace::kDetail, "sim:%u: abort waits %u ms (abort-delay fault)", number,
                  *faults.abortDelayMs);
      // Slept before the lock is taken, or no read could start or finish meanwhile. Reads that
      // start during the sleep are ended too, since the epoch moves only afterwards.
      std::this_thread::sleep_for(std::chrono::milliseconds(*faults.abortDelayMs));
    }
    std::lock_guard lock(hw_->mutex_);
    if (hw_->unplugged_) return {false, ERROR_DEVICE_NOT_CONNECTED};
    if (hw_->IgnoresAbort()) {
      trace::Line(trace::kDetail,
                  "sim:%u: abort ignored, %u reads go on waiting (abort-ignored fault)", number,
                  hw_->waiting_);
    } else {
      trace::Line(trace::kDetail, "sim:%u: abort ends %u waiting reads", number, hw_->waiting_);
      ++hw_->abortEpoch_;
      hw_->changed_.notify_all();
    }
    return {};
  }

  void Close() override {
    std::unique_lock lock(hw_->mutex_);
    closed_ = true;
    trace::Line(trace::kDetail, "sim:%u: closed, %u reads end", hw_->Number(), readers_);
    hw_->changed_.notify_all();
    // The wait releases the mutex so that the reads can leave. New ones are refused once closed_
    // is set, so the count can only fall, and the last reader's notification ends the wait.
    hw_->changed_.wait(lock, [this] { return readers_ == 0; });
  }

 private:
  // Holds the read until it ends; the lock is held on entry and on return.
  std::uint32_t Wait(std::unique_lock<std::mutex>& lock, std::uint64_t epoch, std::uint8_t* data,
                     std::uint32_t size, std::uint32_t* transferred) {
    SimHardware& hw = *hw_;
    const SimSettings& s = hw.s_;
    // Whole nanoseconds: a rate of 3 gives 333'333'333, and one above 1'000'000'000 gives 0, which
    // is no pacing.
    const auto period = s.streamRate ? std::chrono::nanoseconds(1'000'000'000 / s.streamRate)
                                     : std::chrono::nanoseconds(0);
    bool waited = false;
    while (true) {
      const auto now = Clock::now();
      if (hw.unplugAt_ && now >= *hw.unplugAt_ && !hw.unplugged_) {
        hw.unplugged_ = true;
        trace::Line(trace::kDetail, "sim:%u: unplugged", hw.Number());
        hw.changed_.notify_all();
      }
      // These endings are tested before the stream, so a block that is due never hides a close, an
      // unplug or an abort.
      if (closed_) return ERROR_OPERATION_ABORTED;
      if (hw.unplugged_) return ERROR_DEVICE_NOT_CONNECTED;
      if (hw.abortEpoch_ != epoch) return ERROR_SUCCESS;  // aborted: no data

      std::optional<Clock::time_point> wake = hw.unplugAt_;
      if (s.streamSize) {
        if (!hw.nextBlock_) hw.nextBlock_ = now;
        // At 4 blocks a second, with a block due at 1000 ms and a reader arriving at 1900, the
        // next is due at max(1000, 1650) + 250 = 1900, so one more read completes at once; the one
        // after waits until 2150.
        if (now >= *hw.nextBlock_) {
          // At most one block of catch-up after the reader was late.
          hw.nextBlock_ = std::max(*hw.nextBlock_, now - period) + period;
          const std::uint32_t count = std::min(*s.streamSize, size);
          // An empty block skips the fill, as data may be null then, and leaves the pattern byte
          // where it was.
          if (count) std::memset(data, hw.fill_++, count);
          *transferred = count;
          trace::Line(trace::kDetail, "sim:%u: block of %u bytes", hw.Number(), count);
          return ERROR_SUCCESS;
        }
        wake = wake ? std::min(*wake, *hw.nextBlock_) : *hw.nextBlock_;
      }
      if (!waited) {
        trace::Line(trace::kDetail, "sim:%u: read waits", hw.Number());
        waited = true;
      }
      // Only the unplug and the next block have a time to wake for; aborts and closes come by
      // notification. Any wakeup, even a spurious one, just runs the checks again.
      if (wake) {
        hw.changed_.wait_until(lock, *wake);
      } else {
        hw.changed_.wait(lock);
      }
    }
  }

  std::shared_ptr<SimHardware> hw_;
  bool closed_ = false;   // guarded by hw_->mutex_
  unsigned readers_ = 0;  // guarded by hw_->mutex_
};

}  // namespace

SimBackend::SimBackend(const SimSettings& settings) {
  // Each hardware seeds its own generator alike, so the draws of one do not shift those of
  // another.
  for (unsigned i = 0; i < settings.devices; ++i) {
    hardware_.push_back(std::make_shared<SimHardware>(i, settings));
  }
}

SimBackend::~SimBackend() = default;

unsigned SimBackend::PendingReads() const {
  unsigned pending = 0;
  for (const auto& hw : hardware_) {
    // Locked one at a time, so the sum is not a snapshot of a single instant across several
    // devices.
    std::lock_guard lock(hw->mutex_);
    pending += hw->waiting_;
  }
  return pending;
}

std::vector<std::shared_ptr<Device>> SimBackend::Scan() {
  std::vector<std::shared_ptr<Device>> found;
  for (const auto& hw : hardware_) {
    if (hw->Present()) found.push_back(std::make_shared<SimDevice>(hw));
  }
  trace::Line(trace::kDetail, "sim: scan finds %zu of %zu devices", found.size(), hardware_.size());
  return found;
}

}  // namespace aiousb
