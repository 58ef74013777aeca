// Finding from the log field itself: the keys, the bar under the text, the
// match selected and in view, and the overview strip.
#include <logfield/Edit.h>
#include <logfield/Tools.h>
#include <text/LineStore.h>
#include <tools/FindBar.h>
#include <tools/FindControl.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QInputDialog>
#include <QLineEdit>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <EventLoop.h>

namespace {

using logfield::Edit;
using logfield::FindBar;
using logfield::Pos;

constexpr qsizetype kLines = 400;
constexpr qsizetype kFirst = 20, kSecond = 300;  // the lines with "needle"

class FindInLogTest : public testing::Test {
 protected:
  void SetUp() override {
    logfield::AddTools(edit_);
    QString text;
    for (qsizetype i = 0; i < kLines; ++i) {
      text += i == kFirst || i == kSecond ? QStringLiteral("Error 1167 needle %1\n").arg(i)
                                          : QStringLiteral("Read 200B. %1\n").arg(i);
    }
    edit_.setPlainText(text);
    edit_.resize(400, 300);
    edit_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit_));
    edit_.setFocus();
  }

  FindBar* Bar() { return edit_.findChild<FindBar*>(); }

  // Ctrl+F, the query typed, the first match shown; then Esc.
  void Search(const QString& query) {
    QTest::keyClick(&edit_, Qt::Key_F, Qt::ControlModifier);
    ASSERT_NE(Bar(), nullptr);
    ASSERT_TRUE(Bar()->isVisible());
    QTest::keyClicks(Bar()->field(), query);
    ASSERT_TRUE(ServeUntil([&] { return Bar()->status().contains(QStringLiteral(" of ")); }));
  }

  // Waits until a match is selected with its line in view.
  bool Selected(qsizetype line) {
    return ServeUntil(
        [&] {
          return edit_.hasSelection() && edit_.caret().line == line &&
                 edit_.selectedText() == QStringLiteral("needle");
        },
        5000);
  }

  bool InView(qsizetype line) {
    const qsizetype top = edit_.firstVisibleLine();
    return line >= top && line < top + edit_.viewport()->height() / edit_.lineHeight();
  }

  // Ctrl+G, then typed into the dialog's number over what it holds, and
  // keys pressed there; the label it showed. A dialog the keys leave open
  // is a failure, and closed.
  QString GoToLine(const QString& typed, std::initializer_list<Qt::Key> keys) {
    QString label;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
      auto* number = dialog ? dialog->findChild<QSpinBox*>() : nullptr;
      if (!number) return;
      poll.stop();
      label = dialog->labelText();
      number->selectAll();
      QTest::keyClicks(number, typed);
      for (Qt::Key key : keys) QTest::keyClick(number, key);
      if (dialog->isVisible()) {
        ADD_FAILURE() << "the dialog stayed open";
        dialog->reject();
      }
    });
    poll.start();
    // The field's keys are its window's shortcuts: the window is active
    // again once a dialog closed, as a window manager makes it.
    edit_.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&edit_));
    QTest::keyClick(&edit_, Qt::Key_G, Qt::ControlModifier);
    return label;
  }

  // 4 lines a block: the strip marks rows near the matches alone.
  Edit edit_{logfield::StoreLimits{4, 1024, 4, 8}};
};

TEST_F(FindInLogTest, BarOpensUnderTheTextAndEscGivesTheFocusBack) {
  const QRect text = edit_.viewport()->geometry();
  Search("needle");
  EXPECT_TRUE(Selected(kFirst));
  EXPECT_TRUE(InView(kFirst));
  // "1 of 1" may show first, while the count has yet to reach the second.
  EXPECT_TRUE(ServeUntil([&] { return Bar()->status() == QStringLiteral("1 of 2"); }))
      << Bar()->status().toStdString();
  // The bar takes its room from the text, below the horizontal scroll bar.
  EXPECT_LT(edit_.viewport()->geometry().height(), text.height());
  const QRect horizontal = edit_.horizontalScrollBar()->parentWidget()->geometry();
  EXPECT_EQ(horizontal.top(), edit_.viewport()->geometry().bottom() + 1);
  EXPECT_EQ(Bar()->geometry().top(), horizontal.bottom() + 1);
  EXPECT_EQ(Bar()->geometry().bottom(), edit_.contentsRect().bottom());

  QTest::keyClick(Bar()->field(), Qt::Key_Escape);
  EXPECT_FALSE(Bar()->isVisible());
  EXPECT_TRUE(edit_.hasFocus());
  EXPECT_EQ(edit_.viewport()->geometry(), text);  // as before it opened
  // Typing goes into the log again: it replaces the selected match.
  QTest::keyClicks(&edit_, "X");
  EXPECT_EQ(edit_.line(kFirst), QStringLiteral("Error 1167 X %1").arg(kFirst));
}

TEST_F(FindInLogTest, F3WithTheBarClosedFindsFromTheCaret) {
  Search("needle");
  ASSERT_TRUE(Selected(kFirst));
  QTest::keyClick(Bar()->field(), Qt::Key_Escape);

  struct Case {
    const char* name;
    Pos caret;
    bool back;
    qsizetype line;
  } cases[] = {
      {"forward from between the matches", {100, 0}, false, kSecond},
      {"backward from between them", {100, 0}, true, kFirst},
      {"forward past the last wraps", {350, 0}, false, kFirst},
      {"backward before the first wraps", {5, 0}, true, kSecond},
      {"forward with the caret at a match's start finds that one", {kSecond, 11}, false, kSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    edit_.setCaret(c.caret);
    QTest::keyClick(&edit_, Qt::Key_F3, c.back ? Qt::ShiftModifier : Qt::NoModifier);
    EXPECT_TRUE(Selected(c.line));
    EXPECT_TRUE(InView(c.line));
    EXPECT_FALSE(Bar()->isVisible());
  }

  // An append puts the caret at the end: F3 goes on from the match shown,
  // not from the end (which would wrap to the first again).
  edit_.setCaret({100, 0});
  QTest::keyClick(&edit_, Qt::Key_F3);
  ASSERT_TRUE(Selected(kSecond));
  edit_.appendAtEnd(QStringLiteral("Read 200B.\n"));
  ASSERT_FALSE(edit_.hasSelection());
  QTest::keyClick(&edit_, Qt::Key_F3, Qt::ShiftModifier);
  EXPECT_TRUE(Selected(kFirst));
}

TEST_F(FindInLogTest, CtrlGPutsTheCaretAtTheStartOfTheLineAndBringsItIntoView) {
  const qsizetype last = edit_.lineCount() - 1;  // the empty line after the last break
  struct Case {
    const char* name;
    Pos from;  // four characters from here on are selected
    QString typed;
    std::initializer_list<Qt::Key> keys;
    Pos caret;
    bool moved;
  } cases[] = {
      {"a line far below", {150, 2}, "350", {Qt::Key_Return}, {349, 0}, true},
      {"the first line", {10, 1}, "1", {Qt::Key_Enter}, {0, 0}, true},
      {"past the end: the last line", {5, 0}, "99999", {Qt::Key_Return}, {last, 0}, true},
      {"zero is refused; Esc then leaves all as it was",
       {120, 5},
       "0",
       {Qt::Key_Return, Qt::Key_Escape},
       {120, 9},
       false},
      {"Esc", {200, 3}, "7", {Qt::Key_Escape}, {200, 7}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    edit_.setCaret(c.from);
    edit_.setCaret({c.from.line, c.from.column + 4}, true);
    const QString label = GoToLine(c.typed, c.keys);
    EXPECT_EQ(label, QStringLiteral("Line (1 to %1):").arg(edit_.lineCount()));
    EXPECT_EQ(edit_.caret(), c.caret);
    EXPECT_EQ(edit_.hasSelection(), !c.moved);
    if (c.moved) {
      EXPECT_TRUE(InView(c.caret.line));
    }
    EXPECT_EQ(edit_.window()->focusWidget(), &edit_);
  }
}

TEST_F(FindInLogTest, OtherMatchesAreTintedAndTheStripMarksWhereTheyLie) {
  Search("needle");
  ASSERT_TRUE(Selected(kFirst));
  ServeUntil([] { return false; }, 100);  // the strip and the tints painted
  const QImage shot = edit_.grab().toImage();
  const QColor mark = edit_.palette().color(QPalette::Highlight);
  const QRect text = edit_.viewport()->geometry();
  auto markedRow = [&](qsizetype line) {
    const int y = text.top() + static_cast<int>(line * text.height() / edit_.lineCount());
    return shot.pixelColor(text.right() - 2, y) == mark;
  };
  EXPECT_TRUE(markedRow(kFirst));
  EXPECT_TRUE(markedRow(kSecond));
  EXPECT_FALSE(markedRow(150));
  EXPECT_FALSE(markedRow(kLines - 20));

  // The other match on a visible line is tinted: its pixels differ from the
  // same line's text elsewhere drawn on the plain background.
  edit_.scrollToLine(kSecond - 3);
  ServeUntil([] { return false; }, 50);
  const QImage view = edit_.viewport()->grab().toImage();
  const QRect needle = edit_.rectOf({kSecond, 11});
  ASSERT_TRUE(view.rect().contains(needle));
  const QColor base = edit_.palette().color(QPalette::Base);
  EXPECT_NE(view.pixelColor(needle.left() + 2, needle.top() + 1), base);
  const QRect plain = edit_.rectOf({kSecond - 1, 11});
  EXPECT_EQ(view.pixelColor(plain.left() + 2, plain.top() + 1), base);
}

// A search that ends without a match, or in an expression the engine gives
// up on, says so, and the last query's match is no longer selected.
TEST_F(FindInLogTest, NotFoundAndTooComplexLeaveNoOldMatchSelected) {
  const struct {
    const char* name;
    QString typed;  // after "needle"
    bool regex;
    QString status;
  } cases[] = {
      {"not found", QStringLiteral("zzz"), false, QStringLiteral("not found")},
      // Lookahead runs on the backtracking engine, which gives up on
      // every line: the one it names is where a search thread met it.
      {"too complex", QStringLiteral("|(.*.*)*(?=!)"), true,
       QStringLiteral("the expression is too complex here: line ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edit_.setFocus();
    Search("needle");
    ASSERT_TRUE(Selected(kFirst));
    if (c.regex) QTest::keyClick(Bar()->field(), Qt::Key_X, Qt::AltModifier);
    QTest::keyClicks(Bar()->field(), c.typed);
    EXPECT_TRUE(ServeUntil([&] { return Bar()->status().startsWith(c.status); }, 5000))
        << Bar()->status().toStdString();
    EXPECT_FALSE(edit_.hasSelection());
    if (c.regex) QTest::keyClick(Bar()->field(), Qt::Key_X, Qt::AltModifier);
    Bar()->field()->clear();
    QTest::keyClick(Bar()->field(), Qt::Key_Escape);
  }
}

// Esc ends the search's work, not only its bar: a search that would run
// for seconds is cancelled at once, and its threads let go of their blocks.
TEST(FindStopping, EscStopsTheSearchAndItsThreads) {
  Edit edit;
  logfield::AddTools(edit);
  // Every letter and digit of two million lines is a match.
  edit.appendRepeated(QStringLiteral("Read 200B."), 2000000);
  edit.resize(400, 300);
  edit.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
  edit.setFocus();
  QTest::keyClick(&edit, Qt::Key_F, Qt::ControlModifier);
  auto* bar = edit.findChild<FindBar*>();
  ASSERT_NE(bar, nullptr);
  logfield::FindControl* control = nullptr;
  for (QObject* child : bar->children()) {
    if (auto* c = dynamic_cast<logfield::FindControl*>(child)) control = c;
  }
  ASSERT_NE(control, nullptr);
  QTest::keyClick(bar->field(), Qt::Key_X, Qt::AltModifier);
  QTest::keyClicks(bar->field(), QStringLiteral("\\w"));
  ServeUntil([] { return false; }, 50);
  ASSERT_TRUE(control->busy()) << "the search ended before Esc: " << bar->status().toStdString();

  QTest::keyClick(bar->field(), Qt::Key_Escape);
  ASSERT_FALSE(bar->isVisible());
  EXPECT_TRUE(ServeUntil([&] { return !control->busy(); }, 2000)) << "the search went on";
  // A count already on its way when Esc came may still land; after that,
  // nothing more is counted.
  ServeUntil([] { return false; }, 50);
  const QString status = bar->status();
  ServeUntil([] { return false; }, 200);
  EXPECT_EQ(bar->status(), status);
}

}  // namespace
