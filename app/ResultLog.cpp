#include "ResultLog.h"

#include "MainUnit.h"
#include "ResultJournal.h"

#include <journal/Journal.h>

#include <logfield/Edit.h>

void AppendResultLine(logfield::Edit& memo, const QString& text) {
  // The line's time is when the main thread appends it, whatever its relay.
  const auto at = std::chrono::system_clock::now();
  // An empty last line is an empty log or one that ends with a line break.
  const bool lineOpen = !memo.lastLineEmpty();
  memo.appendAtEnd(lineOpen ? QLatin1Char('\n') + text : text + QLatin1Char('\n'), at);
  if (Journal* journal = ResultJournal()) journal->Append(at, text);
}

void AppendToResultLog(const QString& text) {
  AppendResultLine(*MainForm->ResultMemo, text);
}
