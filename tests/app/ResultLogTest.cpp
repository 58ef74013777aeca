#include <app/ResultLog.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

namespace {

class ResultLogTest : public testing::Test {
 protected:
  QPlainTextEdit memo_;
  void Append(const QString& text) { AppendResultLine(memo_, text); }
  QString Text() const { return memo_.toPlainText(); }
};

TEST_F(ResultLogTest, EveryLineEndsWithABreakAndNothingIsLost) {
  for (int i = 0; i < 1000; ++i) Append(QString::number(i));
  const QStringList lines = Text().split('\n');
  ASSERT_EQ(lines.size(), 1001);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(lines[i], QString::number(i));
  EXPECT_EQ(lines.last(), QString());
}

TEST_F(ResultLogTest, ALineTheUserLeftOpenIsEndedFirst) {
  Append("first");
  QTextCursor cursor(memo_.document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText("typed");
  Append("next");
  EXPECT_EQ(Text(), "first\ntyped\nnext");
  // The text goes on without a final break: each line opens with one.
  Append("after");
  EXPECT_EQ(Text(), "first\ntyped\nnext\nafter");
}

TEST_F(ResultLogTest, AnEmptiedLogStartsAtTheTop) {
  Append("one");
  memo_.selectAll();
  memo_.textCursor().removeSelectedText();
  Append("two");
  EXPECT_EQ(Text(), "two\n");
}

TEST_F(ResultLogTest, TheCaretEndsBehindTheNewLineAndItComesIntoView) {
  memo_.resize(200, 80);
  memo_.show();
  memo_.setPlainText("user text\n");
  QTextCursor start(memo_.document());
  memo_.setTextCursor(start);  // the user's caret at the top
  for (int i = 0; i < 200; ++i) Append(QString("line %1").arg(i));
  QTextCursor end(memo_.document());
  end.movePosition(QTextCursor::End);
  EXPECT_EQ(memo_.textCursor().position(), end.position());
  EXPECT_FALSE(memo_.textCursor().hasSelection());
  QApplication::processEvents();
  EXPECT_GT(memo_.verticalScrollBar()->value(), 0);
  EXPECT_TRUE(memo_.viewport()->rect().contains(memo_.cursorRect()));
}

}  // namespace
