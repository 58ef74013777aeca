#include "ResultLog.h"

#include "ResultJournal.h"

#include <journal/Journal.h>

#include <logfield/Edit.h>

#include <QCoreApplication>
#include <QEvent>

// Lives on the thread that made the log, the main thread; each event it gets
// appends the notices queued so far.
class ResultLog::NoticeDoor final : public QObject {
 public:
  explicit NoticeDoor(ResultLog& log) : log_(log) {}

 protected:
  void customEvent(QEvent*) override { log_.AppendNotices(); }

 private:
  ResultLog& log_;
};

ResultLog::ResultLog() : door_(std::make_unique<NoticeDoor>(*this)) {}

ResultLog::~ResultLog() = default;

void AppendResultLine(logfield::Edit& memo, const QString& text,
                      std::chrono::system_clock::time_point at) {
  // An empty last line is an empty log or one that ends with a line break.
  const bool lineOpen = !memo.lastLineEmpty();
  memo.appendAtEnd(lineOpen ? QLatin1Char('\n') + text : text + QLatin1Char('\n'), at);
}

void ResultLog::Append(const QString& text) {
  if (!field_) return;
  // The line's time is when the main thread appends it, whatever its relay.
  const auto at = std::chrono::system_clock::now();
  AppendResultLine(*field_, text, at);
  if (Journal* journal = ResultJournal()) journal->Append(at, text);
  if (OnAppended) OnAppended(text);
}

void ResultLog::AppendTyped(std::chrono::system_clock::time_point at, const QString& text) {
  if (Journal* journal = ResultJournal()) journal->AppendTyped(at, text);
}

void ResultLog::Notice(const QString& text) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  bool first;
  {
    std::lock_guard lock(noticesLock_);
    first = notices_.isEmpty();
    notices_.append(text);
  }
  // One event takes every notice queued by the time it arrives.
  if (first) QCoreApplication::postEvent(door_.get(), new QEvent(QEvent::User));
}

void ResultLog::AppendNotices() {
  QStringList taken;
  {
    std::lock_guard lock(noticesLock_);
    taken.swap(notices_);
  }
  for (const QString& notice : taken) Append(notice);
}
