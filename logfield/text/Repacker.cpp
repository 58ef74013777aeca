#include "Repacker.h"

#include "Blocks.h"
#include "Nicer.h"

#include <algorithm>
#include <ctime>

#if defined(__linux__)
#include <malloc.h>
#endif

namespace logfield {
namespace {

// Freed bytes go back to the system when the queue runs dry: glibc keeps
// small freed chunks in its heap, so without it the resident size would not
// fall. Not while blocks keep coming: the trim holds each arena's lock,
// the main thread's too, and the chunks freed meanwhile are reused by the
// blocks sealed next.
void GiveBackFreed() {
#if defined(__linux__)
  malloc_trim(0);
#endif
}

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

Repacker::Repacker(qsizetype after, std::chrono::milliseconds idle)
    : after_(std::max<qsizetype>(after, 0)), idle_(idle) {}

Repacker::~Repacker() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Repacker::Sealed(const std::shared_ptr<const SealedBlock>& block) noexcept {
  try {
    std::unique_lock lock(mutex_);
    queue_.push_back({block, Clock::now()});
    if (!running_) {
      // The thread before ended when the queue ran dry, or is about to.
      if (thread_.joinable()) thread_.join();
      thread_ = std::thread(&Repacker::Run, this);
      running_ = true;
    } else if (static_cast<qsizetype>(queue_.size()) > after_) {
      lock.unlock();
      wake_.notify_one();
    }
  } catch (...) {
    // No memory or no thread: the block stays as sealed.
  }
}

Repacker::Progress Repacker::Now() const {
  std::lock_guard lock(mutex_);
  Progress p = progress_;
  p.waiting = queue_.size() + (inFlight_ ? 1 : 0);
  return p;
}

void Repacker::Run() {
  YieldToTheWindow();
  std::unique_ptr<BlockCodec> codec;
  bool freed = false;  // bytes given up since the last trim
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (queue_.empty()) {
      // Tidied before the thread says it is done, so that a Sealed that
      // joins it next never waits for more than its return.
      lock.unlock();
      codec.reset();
      if (freed) GiveBackFreed();
      freed = false;
      lock.lock();
      if (queue_.empty()) break;
      continue;
    }
    const Waiting& first = queue_.front();
    const auto due = first.sealed + idle_;
    if (static_cast<qsizetype>(queue_.size()) <= after_ && Clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    std::shared_ptr<const SealedBlock> block = first.block.lock();
    queue_.pop_front();
    if (!block) continue;
    inFlight_ = true;
    lock.unlock();
    const double cpu = ThreadCpuMs();
    std::shared_ptr<const PackedBlock> packed, old = block->Packed();
    try {
      if (!codec) codec = std::make_unique<BlockCodec>();
      packed = codec->Repack(*block);
    } catch (const std::bad_alloc&) {
      // Left as sealed.
    }
    if (packed) block->Swap(packed);
    const std::uint64_t before = old ? old->bytes.size() : 0;
    const std::uint64_t now = packed ? packed->bytes.size() : 0;
    // The old bytes go here unless a reader still holds them.
    old.reset();
    packed.reset();
    block.reset();
    const double spent = ThreadCpuMs() - cpu;
    freed = freed || now > 0;
    lock.lock();
    inFlight_ = false;
    progress_.cpuMs += spent;
    if (now > 0) {
      ++progress_.repacked;
      progress_.bytesBefore += before;
      progress_.bytesAfter += now;
    } else {
      ++progress_.kept;
    }
  }
  running_ = false;
}

}  // namespace logfield
