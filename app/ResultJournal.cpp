#include "ResultJournal.h"

#include "MainUnit.h"
#include "ResultLog.h"

#include <journal/Journal.h>

#include <QCoreApplication>
#include <QProcessEnvironment>

#include <memory>

namespace {

std::unique_ptr<Journal> TheJournal;

// Called on the journal's thread; the line joins the log on the main thread.
void NoticeToLog(const QString& text) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(
      app,
      [text] {
        if (MainForm) AppendToResultLog(text);
      },
      Qt::QueuedConnection);
}

}  // namespace

void OpenJournal(const QString& file) {
  const QString path = file.isEmpty() ? qEnvironmentVariable("PIPEABORT_JOURNAL") : file;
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
  const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  QStringList settings;
  for (const QString& name : environment.keys()) {
    if (name.startsWith(QLatin1String("AIOUSB_")))
      settings << name + QLatin1Char('=') + environment.value(name);
  }
  settings.sort();
  const QString backend = environment.value(QStringLiteral("AIOUSB_BACKEND"));
  return QStringLiteral("pipeabort %1 started; backend %2; settings: %3")
      .arg(QStringLiteral(PIPEABORT_VERSION), backend.isEmpty() ? QStringLiteral("sim") : backend,
           settings.isEmpty() ? QStringLiteral("none") : settings.join(QLatin1Char(' ')));
}
