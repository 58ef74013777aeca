// The main window's result log as the tests read it, through the global
// MainForm as the workers' lines reach it.
#pragma once

#include <app/MainUnit.h>

#include <QStringList>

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
