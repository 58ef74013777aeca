#include <logfield/Edit.h>
#include <text/LineStore.h>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleTextInterface>
#include <QImage>
#include <QMenu>
#include <QTest>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

using logfield::Edit;
using logfield::Pos;

namespace {

using Clock = std::chrono::system_clock;

Clock::time_point At(int second) {
  return Clock::time_point(std::chrono::milliseconds(1'797'000'000'123) +
                           std::chrono::seconds(second));
}

class ShowTimesTest : public testing::Test {
 public:
  void SetUp() override {
    memo_.resize(600, 160);
    memo_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&memo_));
    memo_.appendAtEnd("alpha beta\n", At(1));
    memo_.appendAtEnd("gamma delta\n", At(2));
  }
  QAction* MenuItem(QMenu& menu) {
    for (QAction* action : menu.actions()) {
      if (action->text() == "Show Times") return action;
    }
    return nullptr;
  }
  QString AccessibleText() {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&memo_);
    QAccessibleTextInterface* text = face ? face->textInterface() : nullptr;
    return text ? text->text(0, text->characterCount()) : QString();
  }
  Edit memo_;
};

// The strip is off at first, Ctrl+T and the menu's checkable item toggle it;
// it takes room left of the viewport, so the text and everything read from
// it stay as they were, and only what is drawn moves.
TEST_F(ShowTimesTest, TheGutterIsDrawnBesideTheTextAndChangesNoneOfIt) {
  memo_.setFocus();
  memo_.setReadOnly(true);  // no caret to blink between the grabs
  memo_.setCaret({1, 2});
  memo_.setCaret({0, 3}, true);
  const QString text = memo_.toPlainText(), selected = memo_.selectedText();
  const QString accessible = AccessibleText();
  ASSERT_FALSE(accessible.isEmpty());
  const QRect caretOff = memo_.cursorRect(), rectOff = memo_.rectOf({1, 4});
  const int portOff = memo_.viewport()->x();
  const QImage textOff = memo_.viewport()->grab().toImage();
  const QImage off = memo_.grab().toImage();
  EXPECT_FALSE(memo_.showTimes());

  QTest::keyClick(&memo_, Qt::Key_T, Qt::ControlModifier);
  ASSERT_TRUE(memo_.showTimes());
  const int gutter = memo_.viewport()->x() - portOff;
  EXPECT_GT(gutter, memo_.fontMetrics().horizontalAdvance("00:00:00.000"));
  EXPECT_EQ(memo_.toPlainText(), text);
  EXPECT_EQ(memo_.selectedText(), selected);
  EXPECT_EQ(AccessibleText(), accessible);
  // In the viewport nothing moved; in the widget, the text moved by the strip.
  EXPECT_EQ(memo_.cursorRect(), caretOff);
  EXPECT_EQ(memo_.rectOf({1, 4}), rectOff);
  EXPECT_EQ(memo_.viewport()->mapTo(&memo_, memo_.cursorRect().topLeft()),
            caretOff.topLeft() + QPoint(portOff + gutter, memo_.viewport()->y()));
  const QImage textOn = memo_.viewport()->grab().toImage();
  const QRect common(0, 0, textOn.width(), textOn.height());
  EXPECT_EQ(textOn, textOff.copy(common));
  // The strip's pixels are drawn: they differ from the text that was there.
  const QImage on = memo_.grab().toImage();
  const QRect strip(portOff, memo_.viewport()->y(), gutter, memo_.viewport()->height());
  EXPECT_NE(on.copy(strip), off.copy(strip));
  const QRgb ground = memo_.palette().color(QPalette::AlternateBase).rgb();
  int ink = 0;
  for (int y = strip.top(); y <= strip.bottom(); ++y) {
    for (int x = strip.left(); x <= strip.right(); ++x) ink += on.pixel(x, y) != ground ? 1 : 0;
  }
  EXPECT_GT(ink, 50);  // the times' digits on the strip's ground

  // A click in the strip places no caret; one on the text lands as before.
  const Pos before = memo_.caret();
  QWidget* inStrip = memo_.childAt(portOff + gutter / 2, memo_.viewport()->y() + 8);
  ASSERT_NE(inStrip, nullptr);
  ASSERT_NE(inStrip, memo_.viewport());
  QTest::mouseClick(inStrip, Qt::LeftButton, Qt::NoModifier, QPoint(gutter / 2, 8));
  EXPECT_EQ(memo_.caret(), before);
  const QPoint click(rectOff.left() + 1, rectOff.center().y());
  EXPECT_EQ(memo_.posAt(click), (Pos{1, 4}));
  QTest::mouseClick(memo_.viewport(), Qt::LeftButton, Qt::NoModifier, click);
  EXPECT_EQ(memo_.caret(), (Pos{1, 4}));

  std::unique_ptr<QMenu> menu(memo_.createStandardContextMenu());
  QAction* item = MenuItem(*menu);
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->isCheckable());
  EXPECT_TRUE(item->isChecked());
  EXPECT_EQ(item->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_T));
  item->trigger();
  EXPECT_FALSE(memo_.showTimes());
  EXPECT_EQ(memo_.viewport()->x(), portOff);
  EXPECT_EQ(memo_.toPlainText(), text);
}

TEST_F(ShowTimesTest, TheGutterScalesWithTheFont) {
  memo_.setShowTimes(true);
  const int narrow = memo_.viewport()->x();
  QFont big = memo_.font();
  big.setPointSizeF(big.pointSizeF() * 2);
  memo_.setFont(big);
  EXPECT_GT(memo_.viewport()->x() - narrow, narrow / 2);
}

// Undo and redo put lines back as edits do: a line restored takes the time
// of the undo, the lines around keep theirs.
TEST_F(ShowTimesTest, UndoAndRedoKeepTheTimesAroundThem) {
  const auto& lines = memo_.lines();
  memo_.replace({0, 0}, {1, 0}, QString());  // the first line goes
  EXPECT_EQ(memo_.toPlainText(), "gamma delta\n");
  EXPECT_EQ(lines.Time(0), At(2));
  const auto undoAt = Clock::now() - std::chrono::milliseconds(1);
  memo_.undo();
  EXPECT_EQ(memo_.toPlainText(), "alpha beta\ngamma delta\n");
  EXPECT_GE(lines.Time(0), undoAt);
  EXPECT_EQ(lines.Time(1), At(2));
  memo_.redo();
  EXPECT_EQ(lines.Time(0), At(2));
}

// What the user types at the end is reported once it is ended, by Enter or
// by the next append; the log's own lines never are.
TEST_F(ShowTimesTest, ATypedLastLineIsReportedWhenItEnds) {
  std::vector<std::pair<Clock::time_point, QString>> ended;
  memo_.OnLineEnded = [&](Clock::time_point at, const QString& text) {
    ended.emplace_back(at, text);
  };
  memo_.setFocus();
  memo_.setCaret(memo_.endPos());
  const auto typedAt = Clock::now() - std::chrono::milliseconds(1);
  QTest::keyClicks(&memo_, "cable pulled");
  EXPECT_TRUE(ended.empty());
  QTest::keyClick(&memo_, Qt::Key_Return);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].second, "cable pulled");
  EXPECT_GE(ended[0].first, typedAt);
  EXPECT_LE(ended[0].first, Clock::now());

  QTest::keyClicks(&memo_, "second note");
  memo_.appendAtEnd("\nReading…", At(3));
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[1].second, "second note");
  // Enter behind the log's own line reports nothing, nor does the next append.
  memo_.setCaret(memo_.endPos());
  QTest::keyClick(&memo_, Qt::Key_Return);
  memo_.appendAtEnd("Done\n", At(4));
  EXPECT_EQ(ended.size(), 2u);
}

}  // namespace
