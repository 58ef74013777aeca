#include "ResultJournal.h"

#include "ResultLog.h"

#include <journal/Journal.h>

#include <QProcessEnvironment>
#include <QStringList>

#include <memory>

namespace {

std::unique_ptr<Journal> TheJournal;

}  // namespace

void OpenJournal(ResultLog& log, const QString& file) {
  const QString path = file.isEmpty() ? qEnvironmentVariable("PIPEABORT_JOURNAL") : file;
  TheJournal.reset();
  if (path.isEmpty()) return;
  Journal::Options options;
  options.header = JournalHeader();
  // Called on the journal's thread; the line joins the log on the main thread.
  options.notice = [&log](const QString& text) { log.Notice(text); };
  TheJournal = std::make_unique<Journal>(path, std::move(options));
}

void CloseJournal() {
  TheJournal.reset();
}

Journal* ResultJournal() {
  return TheJournal.get();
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
