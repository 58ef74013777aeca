/*
 * Runs a loop of blocking device reads and reports each step as a line of text. A line goes from
 * Relay through CallSynchronized to the main thread, where DoSynchronizedCall marks it with the
 * worker's number while ShowResult appends it to the log.
 */
#include "BulkThread.h"

#include <app/MainUnit.h>
#include <app/ResultLog.h>
#include <device/AIOUSB.h>
#include <device/DeviceIndex.h>
#include <device/LogText.h>

#include <atomic>
#include <memory>
#include <utility>

namespace {

std::atomic<std::uint64_t> lastNumber{0};
std::atomic<std::uint64_t> freed{0};
std::uint64_t relaying = 0;  // main thread only

}  // namespace

// fetch_add returns the old value, so the first worker gets 0 + 1 = 1, the same number
// LastNumber() then reports.
TBulkThread::TBulkThread() : number_(lastNumber.fetch_add(1, std::memory_order_relaxed) + 1) {}

TBulkThread::~TBulkThread() {
  freed.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t TBulkThread::Alive() {
  return lastNumber.load(std::memory_order_relaxed) - freed.load(std::memory_order_relaxed);
}

std::uint64_t TBulkThread::LastNumber() {
  return lastNumber.load(std::memory_order_relaxed);
}

std::uint64_t TBulkThread::Relaying() {
  return relaying;
}

void TBulkThread::Execute() {
  // One buffer for the worker's life; its contents are never looked at.
  const auto buffer = std::make_unique<std::uint8_t[]>(BulkBlockSize);
  while (true) {
    Relay(ReadingLine());
    std::uint32_t count = 0;
    const std::uint32_t status = AWU_GenericBulkIn(DeviceIndex.load(std::memory_order_relaxed),
                                                   BulkInPipe, buffer.get(), BulkBlockSize, &count);
    if (status != 0) {
      Relay(ErrorLine(status, "AWU_GenericBulkIn"));
      break;
    }
    Relay(BytesReadLine(count));
    if (count == 0) {
      Relay(AbortAssumedLine());
      break;
    }
    // Looked at only after a read that brought data; a pending read is not cut short by it.
    if (Terminated()) break;
  }
  Relay(WorkerDoneLine());
}

void TBulkThread::Relay(const QString& text) {
  CallSynchronized(TStringProc{this, &TBulkThread::ShowResult}, text);
}

void TBulkThread::CallSynchronized(TStringProc proc, const QString& text) {
  // These fields need no lock, because Synchronize returns only after the main thread has used
  // them.
  FSyncProc = proc;
  FSyncText = text;
  Synchronize([this] { DoSynchronizedCall(); });
}

void TBulkThread::DoSynchronizedCall() {
  // Marks whose line this is for as long as the call runs, also when it throws.
  struct Mark {
    // Restoring the previous number instead of 0 keeps nested calls right: 2, then 3 inside it,
    // then 2 again.
    std::uint64_t outer;
    explicit Mark(std::uint64_t number) : outer(std::exchange(relaying, number)) {}
    ~Mark() { relaying = outer; }
  } mark(number_);
  FSyncProc(FSyncText);
}

void TBulkThread::ShowResult(const QString& text) {
  MainForm->Results.Append(text);
}
