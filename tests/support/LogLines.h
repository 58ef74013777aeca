// The main window's result log as the tests read it, through the global
// MainForm as the workers' lines reach it.
#pragma once

#include <app/MainUnit.h>
#include <app/ResultLog.h>

#include <QStringList>

// The test program's one result log, as main makes one for the program: the
// window made with it writes to it, and so do the workers' relays.
inline ResultLog& TestLog() {
  static ResultLog log;
  return log;
}

// The log's lines; the line break that ends the last line adds none.
inline QStringList LogLines() {
  QStringList lines = MainForm->ResultMemo->toPlainText().split(QLatin1Char('\n'));
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

// How often the line stands in the log.
inline int CountOf(const QString& line) {
  return LogLines().count(line);
}
