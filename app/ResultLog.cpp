#include "ResultLog.h"

#include "MainUnit.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

TMainForm* MainForm = nullptr;

void AppendResultLine(QPlainTextEdit& memo, const QString& text) {
  QTextDocument& document = *memo.document();
  // An empty last block is an empty log or one that ends with a line break;
  // looking at it, not at the whole text, keeps the cost flat.
  const bool lineOpen = document.lastBlock().length() > 1;
  QTextCursor cursor(&document);
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(lineOpen ? QLatin1Char('\n') + text : text + QLatin1Char('\n'));
  memo.setTextCursor(cursor);
  memo.ensureCursorVisible();
}

void AppendToResultLog(const QString& text) { AppendResultLine(*MainForm->ResultMemo, text); }
