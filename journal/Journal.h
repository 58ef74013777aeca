// The journal: every line of the log written to a file as it is appended,
// so that the evidence outlives a hang that takes the machine down.
// Design, format, durability and recovery: docs/journal.md.
#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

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
    // How long the close waits for the thread to write, sync and close the
    // file. A thread still in a system call after that (a disk that does not
    // answer) is left behind, without notices, to end with the process.
    std::chrono::milliseconds closeWithin{700};
  };

  // Starts the thread, which opens the file for appending; a name ending in
  // ".zst" is written as zstd frames. Failures come as notices. The name is
  // taken as bytes: the file is made under exactly this name.
  Journal(QByteArray path, Options options);
  // The same, for a name as escape::FromBytes gives it.
  Journal(const QString& path, Options options);
  // Writes what is queued, syncs and closes, within closeWithin.
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // A line the program appended, and a line the user typed. Cheap: the time
  // and the text are queued; the thread formats them.
  void Append(Clock::time_point at, const QString& text);
  void AppendTyped(Clock::time_point at, const QString& text);

  // The name as given, as messages show it (escape::ShownBytes).
  const QString& path() const { return path_; }

  // One journal line as it goes to the file: the local time with its
  // offset, to the microsecond, a space, the mark if any, the text.
  enum class Kind : std::uint8_t { Program, Typed, Own };
  static QByteArray Format(Clock::time_point at, Kind kind, const QString& text);

  // The name written to when the given one is locked by another instance:
  // ".N" before the last extension ("run.log" -> "run.2.log", "run.log.zst"
  // -> "run.2.log.zst"). For N from 2.
  static QByteArray OtherName(const QByteArray& path, int n);

 private:
  class Writer;  // the thread's side

  const QString path_;
  // Shared with the thread, which may outlive the journal when the close
  // leaves it behind.
  std::shared_ptr<Writer> writer_;
  std::thread thread_;
};
