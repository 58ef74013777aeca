// The result log: the tool's only output, a text that only ever grows. One
// object, made by main and handed to the window; it alone writes to the
// log's field and to the journal, so the program's lines, the lines the user
// types and the journal's own notices all take one route.
#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace logfield {
class Edit;
}

// Appends the text as the new last line and brings it into view. Whatever
// the user typed stays; a last line the user left without a line break is
// ended first. Costs the same however long the log is.
void AppendResultLine(logfield::Edit& memo, const QString& text,
                      std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

class ResultLog {
 public:
  // Made on the main thread, which serves its notices.
  ResultLog();
  ~ResultLog();
  ResultLog(const ResultLog&) = delete;
  ResultLog& operator=(const ResultLog&) = delete;

  // The field the lines go to. Before there is one, and once it is gone
  // (null), a line goes nowhere: nothing reaches a log that no longer
  // exists. Main thread.
  void SetField(logfield::Edit* field) { field_ = field; }
  logfield::Edit* Field() const { return field_; }

  // The line goes into the field and the journal, with the time of this
  // call; then OnAppended hears it. Main thread.
  void Append(const QString& text);

  // A line the user typed at the end of the log, once it is ended: it is in
  // the field already, so only the journal gets it. Main thread.
  void AppendTyped(std::chrono::system_clock::time_point at, const QString& text);

  // Any thread: the line joins the log on the main thread, after the lines
  // noticed before it. Needs the application object; without one the line
  // is dropped.
  void Notice(const QString& text);

  // Every line once it is in the field, on the main thread: how the trial
  // runner listens. It must not append to this log itself.
  std::function<void(const QString& line)> OnAppended;

 private:
  class NoticeDoor;
  void AppendNotices();

  logfield::Edit* field_ = nullptr;
  // The notices on their way to the main thread. Handed over under a lock
  // of our own, and rung with an event that carries nothing: Qt's queue
  // orders them too, but by locks that the thread checker cannot see, so
  // nothing the posting thread wrote is read from the event.
  std::mutex noticesLock_;
  QStringList notices_;
  std::unique_ptr<NoticeDoor> door_;
};
