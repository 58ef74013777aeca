#include "ResultJournal.h"

#include "ResultLog.h"

#include <escape/Escape.h>
#include <journal/Journal.h>

#include <QStringList>

#include <memory>

#include <unistd.h>

namespace {

std::unique_ptr<Journal> TheJournal;

}  // namespace

void OpenJournal(ResultLog& log, const QString& file) {
  // Bytes, so that the file is made under the name given, UTF-8 or not.
  const QByteArray path = file.isEmpty() ? qgetenv("PIPEABORT_JOURNAL") : escape::ToBytes(file);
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
