#include <app/ResultLog.h>
#include <logfield/Edit.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTest>

#include <vector>

namespace {

class ResultLogTest : public testing::Test {
 protected:
  logfield::Edit memo_;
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
  memo_.setCaret(memo_.endPos());
  memo_.insertText("typed");
  Append("next");
  EXPECT_EQ(Text(), "first\ntyped\nnext");
  // The text goes on without a final break: each line opens with one.
  Append("after");
  EXPECT_EQ(Text(), "first\ntyped\nnext\nafter");
}

// What the user does with the keyboard stays, and the next line goes after it.
TEST_F(ResultLogTest, LinesFollowWhatTheUserTyped) {
  struct Key {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
  };
  struct Case {
    const char* name;
    std::vector<Key> keys;
    QString expected;
  };
  const Case cases[] = {
      {"a typed last line is ended first", {{Qt::Key_T}, {Qt::Key_Y}}, "first\nty\nnext"},
      {"an emptied log starts at the top",
       {{Qt::Key_A, Qt::ControlModifier}, {Qt::Key_Delete}},
       "next\n"},
      {"a removed final break", {{Qt::Key_Backspace}}, "first\nnext"},
      {"an empty line the user added", {{Qt::Key_Return}}, "first\n\nnext\n"},
      {"typing inside an earlier line",
       {{Qt::Key_Up}, {Qt::Key_Right}, {Qt::Key_X}},
       "fxirst\nnext\n"},
      {"a selection the user left", {{Qt::Key_Up, Qt::ShiftModifier}}, "first\nnext\n"},
  };
  for (const Case& c : cases) {
    memo_.clear();
    Append("first");
    for (const Key& k : c.keys) QTest::keyClick(&memo_, k.key, k.modifiers);
    Append("next");
    EXPECT_EQ(Text(), c.expected) << c.name;
    EXPECT_EQ(memo_.caret(), memo_.endPos()) << c.name;
    EXPECT_FALSE(memo_.hasSelection()) << c.name;
  }
}

TEST_F(ResultLogTest, AnEmptiedLogStartsAtTheTop) {
  Append("one");
  memo_.selectAll();
  memo_.removeSelectedText();
  Append("two");
  EXPECT_EQ(Text(), "two\n");
}

TEST_F(ResultLogTest, TheCaretEndsBehindTheNewLineAndItComesIntoView) {
  memo_.resize(200, 80);
  memo_.show();
  memo_.setPlainText("user text\n");
  memo_.setCaret({});  // the user's caret at the top
  for (int i = 0; i < 200; ++i) Append(QString("line %1").arg(i));
  EXPECT_EQ(memo_.caret(), memo_.endPos());
  EXPECT_FALSE(memo_.hasSelection());
  // The view catches up by the next frame; the bound only turns a hang into a failure.
  EXPECT_TRUE(QTest::qWaitFor([&] { return memo_.verticalScrollBar()->value() > 0; }, 1000));
  EXPECT_TRUE(memo_.viewport()->rect().contains(memo_.cursorRect()));
}

// The text changes at the append itself, whatever the view does later.
TEST_F(ResultLogTest, TheLineIsInTheTextBeforeTheViewCatchesUp) {
  memo_.resize(200, 80);
  memo_.show();
  for (int count : {1, 2, 50}) {
    for (int i = 0; i < count; ++i) {
      Append(QString("n%1").arg(i));
      EXPECT_TRUE(Text().endsWith(QString("n%1\n").arg(i))) << count << " " << i;
    }
  }
}

// Whatever the user does before the next frame happens after the lines
// already appended: the caret is behind them first.
TEST_F(ResultLogTest, InputBeforeTheNextFrameLandsBehindTheNewLines) {
  struct Case {
    int lines;
    QString caretText;  // what stood in the log, the user's caret at its top
  };
  const Case cases[] = {{1, ""}, {3, "old\n"}, {40, "old\nolder\n"}};
  memo_.resize(200, 80);
  memo_.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&memo_));
  for (const Case& c : cases) {
    memo_.setPlainText(c.caretText);
    memo_.setCaret({});
    memo_.setFocus();
    QString expected = c.caretText;
    for (int i = 0; i < c.lines; ++i) {
      Append(QString("line %1").arg(i));
      expected += QString("line %1\n").arg(i);
    }
    QTest::keyClick(&memo_, Qt::Key_X);
    EXPECT_EQ(Text(), expected + "x") << c.lines;
    EXPECT_TRUE(memo_.viewport()->rect().contains(memo_.cursorRect())) << c.lines;
  }
}

}  // namespace

namespace {

// Undo takes back what the user did, never a line the log appended, and the
// user's steps stay valid however many lines came after them.
TEST_F(ResultLogTest, UndoTakesBackTheUsersEditsAndLeavesAppendedLines) {
  Append("first");
  EXPECT_FALSE(memo_.canUndo());
  memo_.setCaret(memo_.endPos());
  QTest::keyClicks(&memo_, "ab");
  Append("next");
  QTest::keyClicks(&memo_, "cd");
  EXPECT_EQ(Text(), "first\nab\nnextcd");
  QTest::keyClick(&memo_, Qt::Key_Z, Qt::ControlModifier);
  QTest::keyClick(&memo_, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(Text(), "first\n\nnext");
  EXPECT_FALSE(memo_.canUndo());
  Append("last");
  EXPECT_EQ(Text(), "first\n\nnext\nlast");
  EXPECT_EQ(memo_.caret(), memo_.endPos());
}

}  // namespace

#include <app/ResultLog.h>

#include <QCoreApplication>

#include <thread>

namespace {

// The one log object: program lines, notices from other threads and the
// lines the listener hears all take its route into the field.
TEST(ResultLogObject, NoticesFromOtherThreadsJoinInOrderAndTheListenerHearsEveryLine) {
  logfield::Edit memo;
  ResultLog log;
  QStringList heard;
  log.OnAppended = [&](const QString& line) { heard << line; };
  log.Append("dropped: no field yet");
  EXPECT_TRUE(heard.isEmpty());
  log.SetField(&memo);
  log.Append("first");
  std::thread noticer([&] {
    for (int i = 0; i < 100; ++i) log.Notice(QString("notice %1").arg(i));
  });
  noticer.join();
  // Not before the main thread takes its events.
  EXPECT_EQ(memo.toPlainText(), "first\n");
  QCoreApplication::processEvents();
  QStringList expected{"first"};
  for (int i = 0; i < 100; ++i) expected << QString("notice %1").arg(i);
  EXPECT_EQ(memo.toPlainText(), expected.join('\n') + '\n');
  EXPECT_EQ(heard, expected);

  // Once the field is gone, nothing reaches it, a notice included.
  log.SetField(nullptr);
  log.Notice("late");
  log.Append("later");
  QCoreApplication::processEvents();
  EXPECT_EQ(heard, expected);
}

}  // namespace
