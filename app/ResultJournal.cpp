#include "ResultJournal.h"

#include "MainUnit.h"
#include "ResultLog.h"

#include <escape/Escape.h>
#include <journal/Journal.h>

#include <QCoreApplication>
#include <QStringList>

#include <memory>
#include <mutex>

#include <unistd.h>

namespace {

std::unique_ptr<Journal> TheJournal;

// The journal's notices on their way to the main thread. Handed over under a
// lock of our own, not in the posted call: Qt's queue orders them too, but
// by locks that the thread checker cannot see.
std::mutex NoticesLock;
QStringList Notices;

// Called on the journal's thread; the line joins the log on the main thread.
void NoticeToLog(const QString& text) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  {
    std::lock_guard lock(NoticesLock);
    Notices.append(text);
  }
  QMetaObject::invokeMethod(
      app,
      [] {
        QStringList taken;
        {
          std::lock_guard lock(NoticesLock);
          taken.swap(Notices);
        }
        for (const QString& notice : taken) {
          if (MainForm) AppendToResultLog(notice);
        }
      },
      Qt::QueuedConnection);
}

}  // namespace

void OpenJournal(const QString& file) {
  // Bytes, so that the file is made under the name given, UTF-8 or not.
  const QByteArray path = file.isEmpty() ? qgetenv("PIPEABORT_JOURNAL") : escape::ToBytes(file);
  TheJournal.reset();
  if (path.isEmpty()) return;
  Journal::Options options;
  options.header = JournalHeader();
  options.notice = NoticeToLog;
  TheJournal = std::make_unique<Journal>(path, std::move(options));
}

void CloseJournal() {
  TheJournal.reset();
}

Journal* ResultJournal() {
  return TheJournal.get();
}

void JournalTypedLine(std::chrono::system_clock::time_point at, const QString& text) {
  if (TheJournal) TheJournal->AppendTyped(at, text);
}

QString JournalHeader() {
  // The environment as bytes, shown escaped: a value can neither add a
  // line nor send a terminal a control sequence.
  QStringList settings;
  QString backend = QStringLiteral("sim");
  for (char** entry = environ; *entry; ++entry) {
    const QByteArrayView setting(*entry);
    if (!setting.startsWith("AIOUSB_")) continue;
    settings << escape::ShownBytes(setting);
    if (setting.startsWith("AIOUSB_BACKEND=") && setting.size() > 15)
      backend = escape::ShownBytes(setting.sliced(15));
  }
  settings.sort();
  return QStringLiteral("pipeabort %1 started; backend %2; settings: %3")
      .arg(QStringLiteral(PIPEABORT_VERSION), backend,
           settings.isEmpty() ? QStringLiteral("none") : settings.join(QLatin1Char(' ')));
}
