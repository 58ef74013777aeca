// Packs cold sealed blocks again, tighter, on a thread of its own at a low
// priority, and swaps the new bytes into each block (SealedBlock::Swap):
// readers that took the old bytes keep reading them, and they are freed
// when the last one lets go. The store hands it every block it seals; a
// block is cold once `after` more have been sealed behind it, or once it
// has waited `idle`. The thread runs while blocks wait and ends when none
// do; one block is in flight at a time.
#pragma once

#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace logfield {

struct SealedBlock;

class Repacker {
 public:
  using Clock = std::chrono::steady_clock;

  Repacker(qsizetype after, std::chrono::milliseconds idle);
  // Stops the thread and waits for the block in flight.
  ~Repacker();
  Repacker(const Repacker&) = delete;
  Repacker& operator=(const Repacker&) = delete;

  // A block just sealed. Without memory or a thread for it, it stays as
  // sealed: the text is the same either way.
  void Sealed(const std::shared_ptr<const SealedBlock>& block) noexcept;

  struct Progress {
    std::uint64_t repacked = 0;                     // blocks given tighter bytes
    std::uint64_t kept = 0;                         // blocks looked at and left as they were
    std::uint64_t waiting = 0;                      // blocks queued, cold or not yet
    double cpuMs = 0;                               // the thread's CPU in repacking
    std::uint64_t bytesBefore = 0, bytesAfter = 0;  // of the blocks repacked
  };
  Progress Now() const;

 private:
  struct Waiting {
    std::weak_ptr<const SealedBlock> block;  // gone when an edit opened it
    Clock::time_point sealed;
  };

  void Run();

  const qsizetype after_;
  const Clock::duration idle_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Waiting> queue_;
  bool running_ = false;   // the thread is there and takes the queue
  bool inFlight_ = false;  // it holds a block taken off the queue
  bool stop_ = false;
  Progress progress_;
  std::thread thread_;
};

}  // namespace logfield
