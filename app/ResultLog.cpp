#include "ResultLog.h"

#include "MainUnit.h"

#include <logfield/Edit.h>

void AppendResultLine(logfield::Edit& memo, const QString& text) {
  // An empty last line is an empty log or one that ends with a line break.
  const bool lineOpen = !memo.lastLineEmpty();
  memo.appendAtEnd(lineOpen ? QLatin1Char('\n') + text : text + QLatin1Char('\n'));
}

void AppendToResultLog(const QString& text) {
  AppendResultLine(*MainForm->ResultMemo, text);
}
