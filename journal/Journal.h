// The journal: every line of the log written to a file as it is appended,
// so that the evidence outlives a hang that takes the machine down.
// Design, format and recovery: docs/journal.md.
#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class Journal {
 public:
  using Clock = std::chrono::system_clock;

  struct Options {
    // The header line's text, after the time and the journal's mark.
    QString header;
    // The journal's own messages for the log. Called on the journal's thread.
    std::function<void(const QString&)> notice;
    std::chrono::milliseconds flushEvery{100};
    std::chrono::milliseconds syncEvery{500};
    // Lines waiting for the thread; more are counted as missed, not kept.
    std::size_t queueCap = std::size_t{1} << 18;
  };

  // Starts the thread, which opens the file for appending; a name ending in
  // ".zst" is written as zstd frames. Failures come as notices.
  Journal(const QString& path, Options options);
  // Writes what is queued, syncs and closes.
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // A line the program appended, and a line the user typed. Cheap: the time
  // and the text are queued; the thread formats them.
  void Append(Clock::time_point at, const QString& text);
  void AppendTyped(Clock::time_point at, const QString& text);

  const QString& path() const { return path_; }

  // One journal line as it goes to the file: the local time with its
  // offset, to the microsecond, a space, the mark if any, the text.
  enum class Kind : std::uint8_t { Program, Typed, Own };
  static QByteArray Format(Clock::time_point at, Kind kind, const QString& text);

 private:
  struct Entry {
    std::int64_t micros;
    Kind kind;
    QString text;
  };

  void Enqueue(Clock::time_point at, Kind kind, QString text);
  void Run();
  bool Open();
  void RepairTail();
  void Write(std::vector<Entry>& batch, std::uint64_t dropped);
  bool WriteAll(const QByteArray& bytes);
  void Fail(const QString& what, int error, std::int64_t since);
  void Sync();
  void Report(const QString& text);

  const QString path_;
  const QByteArray nativePath_;
  const Options options_;
  const bool compressed_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Entry> queue_;
  std::uint64_t dropped_ = 0;  // refused by a full queue
  bool stop_ = false;

  const std::int64_t startedAt_;

  // The thread's own.
  int fd_ = -1;
  long long size_ = 0;  // where the file ends: a failed write is cut back to it
  bool headerDue_ = false;
  QByteArray kept_;   // a torn frame of an earlier run, to be kept as a skippable frame
  QString keptNote_;  // and the record that says so
  bool unsynced_ = false;
  bool syncFailed_ = false;
  bool failing_ = false;
  QString reason_;
  std::uint64_t missed_ = 0;
  std::int64_t missedSince_ = 0;
  std::chrono::steady_clock::time_point retryAt_;
  void* cctx_ = nullptr;

  std::thread thread_;
};
