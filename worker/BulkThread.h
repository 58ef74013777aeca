// A worker that keeps a bulk IN read pending on the device and reports how
// every read ends, one line at a time, through the main thread.
#pragma once

#include <vcl/Thread.h>

#include <QString>

#include <cstdint>

class TBulkThread;

// An operation taking one text, bound to the object it runs on.
struct TStringProc {
  TBulkThread* Object = nullptr;
  void (TBulkThread::*Method)(const QString&) = nullptr;
  void operator()(const QString& text) const { (Object->*Method)(text); }
};

class TBulkThread : public TThread {
 public:
  TBulkThread();
  ~TBulkThread() override;

  // Workers are numbered from 1 in the order they are made. Nothing in the
  // tool keeps them by number: the number only tells their lines apart.
  std::uint64_t Number() const { return number_; }
  // The number of the last worker made, 0 before the first.
  static std::uint64_t LastNumber();
  // Worker objects made and not yet freed.
  static std::uint64_t Alive();
  // On the main thread, while it appends a worker's relayed line: that
  // worker's number; 0 at any other time, so that a line appended directly
  // (a command's own) is known as such.
  static std::uint64_t Relaying();

 protected:
  void Execute() override;

  // Hands the call to the main thread and waits until it has run.
  virtual void CallSynchronized(TStringProc proc, const QString& text);
  // On the main thread: runs FSyncProc with FSyncText.
  virtual void DoSynchronizedCall();
  // On the main thread: appends the text to the result log.
  virtual void ShowResult(const QString& text);

 private:
  void Relay(const QString& text);

  TStringProc FSyncProc;
  QString FSyncText;
  const std::uint64_t number_;
};
