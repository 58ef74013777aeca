// Holding the view while lines stream in: appends leave caret, selection
// and what is shown alone, a notice counts them, and the ways back to
// following go to the end as an append does.
#include <logfield/Edit.h>

#include <EventLoop.h>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QLocale>
#include <QMenu>
#include <QScrollBar>
#include <QTest>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

using logfield::Edit;
using logfield::Pos;

namespace logfield {
void PrintTo(const Pos& p, std::ostream* out);
}  // namespace logfield

namespace {

// Counts the paints of the text's viewport.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* watched) { watched->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

class HoldTest : public testing::Test {
 public:
  void SetUp() override {
    memo_.resize(420, 200);
    memo_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&memo_));
    QString text;
    for (int i = 0; i < 60; ++i) text += QStringLiteral("line %1 of the log\n").arg(i);
    // One wide line so that the view can scroll sideways.
    text += QString(300, QLatin1Char('w')) + QLatin1Char('\n');
    memo_.setPlainText(text);
    memo_.setFocus();
  }

  QWidget* Notice() { return memo_.findChild<QWidget*>(QStringLiteral("followNotice")); }
  bool NoticeShows(qsizetype count) {
    QWidget* notice = Notice();
    return count == 0 ? notice == nullptr || !notice->isVisible()
                      : notice != nullptr && notice->isVisible() && memo_.newLinesBelow() == count;
  }
  void Append(int lines) {
    for (int i = 0; i < lines; ++i) memo_.appendAtEnd(QStringLiteral("Read 512B.\n"));
  }
  // Whether the text's end is on screen.
  bool EndShown() {
    return memo_.viewport()->rect().contains(memo_.rectOf(memo_.endPos()).topLeft());
  }

  Edit memo_;
};

struct AppendCase {
  const char* name;
  bool follow;
  qsizetype top;  // the first line shown before the appends
  double left;    // pixels scrolled sideways
  Pos anchor, caret;
  int appends;
};

// Following, every append goes to the end; held, none moves caret,
// selection or view, wherever they are, and the notice counts the lines.
TEST_F(HoldTest, AppendsWhileHeldMoveNothingAndAreCounted) {
  const AppendCase cases[] = {
      {"following drops the selection", true, 0, 0, {2, 1}, {4, 3}, 5},
      {"following from the middle", true, 20, 40, {25, 0}, {25, 0}, 1},
      {"held at the top with a selection", false, 0, 0, {2, 1}, {4, 3}, 5},
      {"held in the middle, scrolled sideways", false, 20, 40, {25, 2}, {25, 2}, 1},
      {"held with a backward selection over lines", false, 10, 0, {14, 0}, {11, 5}, 12},
      {"held with the end in view", false, 1000, 0, {58, 0}, {60, 7}, 3},
      {"held with the caret at the end", false, 1000, 0, {61, 0}, {61, 0}, 2},
      {"held, nothing came", false, 5, 0, {6, 0}, {6, 0}, 0},
  };
  for (const AppendCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    memo_.setFollowNewLines(true);
    memo_.setSelection(c.anchor, c.caret);
    memo_.scrollToLine(c.top);
    memo_.horizontalScrollBar()->setValue(static_cast<int>(c.left));
    memo_.setFollowNewLines(c.follow);
    const qsizetype top = memo_.firstVisibleLine();
    const double left = memo_.horizontalOffset();
    const QString selected = memo_.selectedText();
    ASSERT_EQ(left, c.left);

    Append(c.appends);
    ASSERT_TRUE(ServeUntil([&] { return NoticeShows(c.follow ? 0 : c.appends); }));
    QTest::qWait(50);  // a few frames more: nothing due may move the view later

    if (c.follow) {
      EXPECT_EQ(memo_.caret(), memo_.endPos());
      EXPECT_FALSE(memo_.hasSelection());
      EXPECT_TRUE(EndShown());
      EXPECT_EQ(memo_.newLinesBelow(), 0);
    } else {
      EXPECT_EQ(memo_.caret(), c.caret);
      EXPECT_EQ(memo_.anchor(), c.anchor);
      EXPECT_EQ(memo_.selectedText(), selected);
      EXPECT_EQ(memo_.firstVisibleLine(), top);
      EXPECT_EQ(memo_.horizontalOffset(), left);
      EXPECT_EQ(memo_.newLinesBelow(), c.appends);
    }
    EXPECT_EQ(memo_.lineCount(), 62 + c.appends);
  }
}

// A new text while held: the old count goes with the old text, and the
// lines that come after it are counted from it.
TEST_F(HoldTest, ANewTextWhileHeldCountsFromIt) {
  const std::pair<const char*, std::function<void(Edit&)>> replacements[] = {
      {"cleared", [](Edit& e) { e.clear(); }},
      {"a shorter text", [](Edit& e) { e.setPlainText(QStringLiteral("one\ntwo\n")); }},
  };
  for (const auto& [name, replace] : replacements) {
    SCOPED_TRACE(name);
    SetUp();
    memo_.setFollowNewLines(false);
    Append(5);
    ASSERT_TRUE(ServeUntil([&] { return NoticeShows(5); }));
    replace(memo_);
    EXPECT_TRUE(NoticeShows(0));
    EXPECT_EQ(memo_.newLinesBelow(), 0);
    Append(3);
    EXPECT_TRUE(ServeUntil([&] { return NoticeShows(3); })) << memo_.newLinesBelow();
    EXPECT_FALSE(memo_.followsNewLines());
  }
}

// The ways back: each follows again at once, with the caret at the end, no
// selection and the end in view, and the notice goes.
TEST_F(HoldTest, EachWayBackFollowsAgain) {
  const std::pair<const char*, std::function<void(Edit&, HoldTest&)>> ways[] = {
      {"Scroll Lock", [](Edit& m, HoldTest&) { QTest::keyClick(&m, Qt::Key_ScrollLock); }},
      {"a click on the notice",
       [](Edit&, HoldTest& t) { QTest::mouseClick(t.Notice(), Qt::LeftButton); }},
      {"Ctrl+End",
       [](Edit& m, HoldTest&) { QTest::keyClick(&m, Qt::Key_End, Qt::ControlModifier); }},
      {"End on the last line",
       [](Edit& m, HoldTest&) {
         m.setCaret({m.lineCount() - 2, 0});
         QTest::keyClick(&m, Qt::Key_End);
       }},
      {"the menu's entry",
       [](Edit& m, HoldTest&) {
         std::unique_ptr<QMenu> menu(m.createStandardContextMenu());
         for (QAction* a : menu->actions()) {
           if (a->text() == "Follow New Lines") a->trigger();
         }
       }},
  };
  for (const auto& [name, way] : ways) {
    SCOPED_TRACE(name);
    SetUp();
    memo_.setSelection({3, 0}, {4, 2});
    memo_.scrollToLine(0);
    QTest::keyClick(&memo_, Qt::Key_ScrollLock);
    ASSERT_FALSE(memo_.followsNewLines());
    Append(7);
    ASSERT_TRUE(ServeUntil([&] { return NoticeShows(7); }));
    way(memo_, *this);
    EXPECT_TRUE(memo_.followsNewLines());
    EXPECT_EQ(memo_.caret(), memo_.endPos());
    EXPECT_FALSE(memo_.hasSelection());
    EXPECT_TRUE(EndShown());
    EXPECT_TRUE(NoticeShows(0));
    // And the next append is followed as ever.
    memo_.scrollToLine(0);
    Append(1);
    EXPECT_TRUE(ServeUntil([&] { return EndShown(); }));
  }
}

// End that stays away from the last line, or a Shift+End, keeps holding.
TEST_F(HoldTest, EndElsewhereKeepsHolding) {
  memo_.setFollowNewLines(false);
  Append(3);
  memo_.setCaret({10, 0});
  QTest::keyClick(&memo_, Qt::Key_End);
  EXPECT_FALSE(memo_.followsNewLines());
  memo_.setCaret({memo_.lineCount() - 2, 0});
  QTest::keyClick(&memo_, Qt::Key_End, Qt::ShiftModifier);
  EXPECT_FALSE(memo_.followsNewLines());
  EXPECT_TRUE(memo_.hasSelection());
}

// Lines that land below the view draw nothing of the text; lines that land
// in it are drawn.
TEST_F(HoldTest, AppendsBelowAHeldViewPaintNoText) {
  memo_.scrollToLine(0);
  memo_.setFollowNewLines(false);
  ServeUntil([] { return false; }, 100);  // the paints of the scroll settle
  PaintCounter counter(memo_.viewport());
  for (int round = 1; round <= 20; ++round) {
    Append(50);
    ASSERT_TRUE(ServeUntil([&] { return NoticeShows(50 * round); }));
  }
  EXPECT_EQ(counter.paints, 0);

  memo_.scrollToLine(memo_.lineCount());  // the end in view, still held
  ServeUntil([] { return false; }, 100);
  const qsizetype top = memo_.firstVisibleLine();
  counter.paints = 0;
  Append(1);
  EXPECT_TRUE(ServeUntil([&] { return counter.paints > 0; }));
  EXPECT_EQ(memo_.firstVisibleLine(), top);
}

// The notice is a named button whose name is its count, paced: a count
// that changes every frame renames it at most every so often, and the last
// count always reaches it. (Qt tells a widget's new name to assistive tools
// as a name change; the offscreen platform has no bridge to hear it, so
// the name is watched at every turn of the loop.)
TEST_F(HoldTest, TheNoticesCountIsItsPacedName) {
  memo_.setFollowNewLines(false);
  Append(1);
  ASSERT_TRUE(ServeUntil([&] { return NoticeShows(1); }));
  std::vector<QString> names{Notice()->accessibleName()};
  const auto watch = [&] {
    if (Notice()->accessibleName() != names.back()) names.push_back(Notice()->accessibleName());
  };
  int counts = 1;  // the counts the notice showed
  for (int i = 0; i < 30; ++i) {
    Append(100);
    ServeUntil([&] {
      watch();
      return NoticeShows(1 + 100 * (i + 1));
    });
    ++counts;
  }
  const QString last = QStringLiteral("%1 new lines below").arg(QLocale().toString(3001));
  EXPECT_TRUE(ServeUntil([&] {
    watch();
    return names.back() == last;
  }));
  EXPECT_EQ(names.front(), "1 new line below");
  EXPECT_LT(names.size(), static_cast<std::size_t>(counts));
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(Notice());
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->role(), QAccessible::Button);
  EXPECT_EQ(face->text(QAccessible::Name), last);
}

// The appends' other rule stays: a line the user typed at the end is
// reported when the next append ends it, held or not.
TEST_F(HoldTest, ATypedLastLineIsStillReportedWhileHeld) {
  std::vector<QString> ended;
  memo_.OnLineEnded = [&](std::chrono::system_clock::time_point, const QString& text) {
    ended.push_back(text);
  };
  memo_.setCaret(memo_.endPos());
  QTest::keyClicks(&memo_, "cable pulled");
  memo_.setFollowNewLines(false);
  memo_.appendAtEnd(QStringLiteral("\nReading\u2026"));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], "cable pulled");
  EXPECT_EQ(memo_.line(memo_.lineCount() - 1), QStringLiteral("Reading\u2026"));
}

}  // namespace
