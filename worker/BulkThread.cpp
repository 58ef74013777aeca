#include "BulkThread.h"

#include <app/MainUnit.h>
#include <app/ResultLog.h>
#include <device/AIOUSB.h>
#include <device/DeviceIndex.h>
#include <device/LogText.h>

#include <memory>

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
    if (Terminated()) break;
  }
  Relay(WorkerDoneLine());
}

void TBulkThread::Relay(const QString& text) {
  CallSynchronized(TStringProc{this, &TBulkThread::ShowResult}, text);
}

void TBulkThread::CallSynchronized(TStringProc proc, const QString& text) {
  FSyncProc = proc;
  FSyncText = text;
  Synchronize([this] { DoSynchronizedCall(); });
}

void TBulkThread::DoSynchronizedCall() {
  FSyncProc(FSyncText);
}

void TBulkThread::ShowResult(const QString& text) {
  MainForm->Results.Append(text);
}
