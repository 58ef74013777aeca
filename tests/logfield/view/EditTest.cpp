/*
 * Drives a shown logfield::Edit with key, mouse, input method and clipboard events and checks its
 * text, caret, selection, scroll ranges and painted pixels. The tests share the EditTest fixture,
 * whose helpers send events straight to the field or its viewport and turn text positions into
 * pixels. Many tests are tables: a loop loads a case's text, then places the caret or selection,
 * then sends the events, in that order, because loading text replaces what the case before left.
 * Where no fixed value can be known, a test compares against font metrics or against a second,
 * freshly filled Edit. The later tests use very long lines and very many lines to reach the limits
 * of int and of fixed-point coordinates.
 */
#include <logfield/Edit.h>
#include <text/History.h>
#include <text/LineStore.h>
#include <view/Layout.h>
#include <view/SelectionData.h>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QImage>
#include <QInputMethodEvent>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QScrollBar>
#include <QTest>
#include <QTextCharFormat>

#include <climits>

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

// GoogleTest finds PrintTo through argument-dependent lookup, so this overload has to stand in
// QString's own namespace, the global one. With it a failed comparison shows readable UTF-8 text
// instead of a list of QChar elements.
void PrintTo(const QString& s, std::ostream* out) {
  *out << '"' << s.toStdString() << '"';
}

namespace logfield {

// It stands in logfield because Pos does; in another namespace the lookup would miss it and
// failures would print raw bytes.
void PrintTo(const Pos& p, std::ostream* out) {
  *out << "(" << p.line << ", " << p.column << ")";
}

}  // namespace logfield

using logfield::Edit;
using logfield::History;
using logfield::LineView;
using logfield::Pos;

namespace {

// One key press of a test's script. The modifiers default to none, so that a table can write
// {{Qt::Key_X}} for a plain key.
struct Key {
  Qt::Key key;
  Qt::KeyboardModifiers modifiers = Qt::NoModifier;
};

constexpr Qt::KeyboardModifiers kShift = Qt::ShiftModifier;
constexpr Qt::KeyboardModifiers kCtrl = Qt::ControlModifier;
constexpr Qt::KeyboardModifiers kCtrlShift = Qt::ControlModifier | Qt::ShiftModifier;

// One row of the key table: load the text, put the caret, press the keys in order, then compare
// three results. Columns count UTF-16 code units, so an emoji beyond the first plane is two
// columns wide.
struct KeyCase {
  const char* name;
  QString text;
  Pos caret;
  std::vector<Key> keys;
  QString expectedText;
  Pos expectedCaret;
  // Empty means that nothing may be selected after the last key; it is compared in each case, not
  // skipped.
  QString expectedSelection;
};

// The members are public because the tables below hold lambdas that take an EditTest&. Those
// lambdas are written inside classes derived from this one, and C++ does not let a derived class
// reach protected members through a reference to its base.
class EditTest : public testing::Test {
 public:
  void SetUp() override {
    // Small on purpose: a hundred lines or a few thousand characters do not fit, so moving the
    // caret has to scroll.
    memo_.resize(300, 120);
    memo_.show();
    // Grabs, caret rectangles and focus depend on a window that is really up, so a test stops here
    // if the window is never exposed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&memo_));
  }
  void Press(const std::vector<Key>& keys) {
    // Each click is a press and a release sent to the field itself, not to its viewport, which
    // gets the mouse events.
    for (const Key& k : keys) QTest::keyClick(&memo_, k.key, k.modifiers);
  }
  // The middle of a character's cell on a line.
  QPoint At(qsizetype line, qsizetype column) {
    // The field is asked for its caret rectangle there, so the caret has to travel to the place
    // and back. A selection is not put back, only the caret; take the points before a press when
    // the selection matters.
    const Pos keep = memo_.caret();
    memo_.setCaret({line, column});
    const QRect r = memo_.cursorRect();
    memo_.setCaret(keep);
    // One pixel in from the left edge of the column, so that a click resolves to this column and
    // not to the next, and halfway down the line.
    return QPoint(r.left() + 1, r.center().y());
  }
  // Mouse events as the platform sends them, with the buttons held.
  void Mouse(QEvent::Type type, QPoint at, Qt::MouseButtons held = Qt::LeftButton) {
    // The button is the left one for each event, moves included; held is what tells them apart. A
    // release passes Qt::NoButton, since by then nothing is held down.
    QMouseEvent e(type, at, memo_.viewport()->mapToGlobal(at), Qt::LeftButton, held,
                  Qt::NoModifier);
    // Sent directly and handled before the call returns. The caller must therefore send the
    // double-click event itself: two presses do not turn into one here.
    QApplication::sendEvent(memo_.viewport(), &e);
  }
  void TypeText(const QString& text) {
    // The key code is 0 and only the text is filled in, so the field can go by nothing but the
    // text. This is how a string of several code units arrives in one event.
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
    QApplication::sendEvent(&memo_, &press);
  }
  void Preedit(const QString& text) {
    // The attribute puts the input method's own caret after the last composed unit; its length of
    // 1 makes that caret visible, 0 would hide it. An empty text ends the composition.
    QInputMethodEvent e(text, {{QInputMethodEvent::Cursor, int(text.size()), 1, {}}});
    QApplication::sendEvent(&memo_, &e);
  }
  void Commit(const QString& text, int from = 0, int length = 0) {
    QInputMethodEvent e;
    // from counts from the caret and may be negative; length is how many units from there are
    // replaced. The defaults 0 and 0 just insert.
    e.setCommitString(text, from, length);
    QApplication::sendEvent(&memo_, &e);
  }
  QVariant Query(Qt::InputMethodQuery query) {
    // QWidget declares this query public, so calling through the base works whatever access Edit
    // gives its override; the call is virtual and still lands in Edit.
    return static_cast<QWidget&>(memo_).inputMethodQuery(query);
  }
  // x of a position in the line, independent of where the view stands.
  int XOf(Pos pos) { return memo_.rectOf(pos).left() + static_cast<int>(memo_.horizontalOffset()); }
  QStringList EnabledMenuItems() {
    // The caller owns the menu it gets. A new one is made for each call because an entry's enabled
    // state is fixed for the moment the menu was built.
    std::unique_ptr<QMenu> menu(memo_.createStandardContextMenu());
    QStringList enabled;
    for (QAction* action : menu->actions()) {
      if (!action->isSeparator() && action->isEnabled()) enabled << action->text();
    }
    return enabled;
  }
  Edit memo_;
};

// The columns of dark pixels in a row band of an image.
std::vector<int> InkColumns(const QImage& image, int top, int bottom) {
  // Dark means a grey value under 128. The band runs from top up to but not including bottom and
  // is clipped to the image, so callers pass rect.bottom() + 1 to include a QRect's last row.
  std::vector<int> columns;
  for (int x = 0; x < image.width(); ++x) {
    for (int y = std::max(0, top); y < std::min(image.height(), bottom); ++y) {
      if (qGray(image.pixel(x, y)) < 128) {
        columns.push_back(x);
        // One dark pixel is enough for a column. Leaving the inner loop keeps each column in the
        // list once and in rising order, so back() is the rightmost ink and size() the number of
        // inked columns.
        break;
      }
    }
  }
  return columns;
}

TEST_F(EditTest, KeysEditAndMoveAsInATextField) {
  // Worked columns: the family emoji is three pairs and two joiners, 2+1+2+1+2 = 8 units, so
  // Shift+Right from 0 ends at 8. Each flag is two pairs, 4 units, so Right ends at 4 and Delete
  // then removes the second flag whole. In "one, two" Ctrl+Right skips the comma and the space and
  // lands on 5.
  const KeyCase cases[] = {
      {"type", "ab", {0, 1}, {{Qt::Key_X}, {Qt::Key_Y}}, "axyb", {0, 3}, ""},
      {"backspace", "abc", {0, 3}, {{Qt::Key_Backspace}}, "ab", {0, 2}, ""},
      {"backspace joins lines", "ab\ncd", {1, 0}, {{Qt::Key_Backspace}}, "abcd", {0, 2}, ""},
      {"backspace at the start", "ab", {0, 0}, {{Qt::Key_Backspace}}, "ab", {0, 0}, ""},
      {"delete joins lines", "ab\ncd", {0, 2}, {{Qt::Key_Delete}}, "abcd", {0, 2}, ""},
      {"delete at the end", "ab", {0, 2}, {{Qt::Key_Delete}}, "ab", {0, 2}, ""},
      {"enter breaks the line", "ab", {0, 1}, {{Qt::Key_Return}}, "a\nb", {1, 0}, ""},
      {"keypad enter", "ab", {0, 2}, {{Qt::Key_Enter, Qt::KeypadModifier}}, "ab\n", {1, 0}, ""},
      {"right wraps to the next line", "ab\ncd", {0, 2}, {{Qt::Key_Right}}, "ab\ncd", {1, 0}, ""},
      {"left wraps back", "ab\ncd", {1, 0}, {{Qt::Key_Left}}, "ab\ncd", {0, 2}, ""},
      {"home and end", "abc", {0, 1}, {{Qt::Key_End}}, "abc", {0, 3}, ""},
      {"home", "abc", {0, 2}, {{Qt::Key_Home}}, "abc", {0, 0}, ""},
      {"ctrl+end", "ab\ncd\nef", {0, 1}, {{Qt::Key_End, kCtrl}}, "ab\ncd\nef", {2, 2}, ""},
      {"ctrl+home", "ab\ncd\nef", {2, 1}, {{Qt::Key_Home, kCtrl}}, "ab\ncd\nef", {0, 0}, ""},
      {"down to a shorter line", "abcdef\nx", {0, 5}, {{Qt::Key_Down}}, "abcdef\nx", {1, 1}, ""},
      {"down keeps its column",
       "abcdef\nx\nabcdef",
       {0, 5},
       {{Qt::Key_Down}, {Qt::Key_Down}},
       "abcdef\nx\nabcdef",
       {2, 5},
       ""},
      {"up on the first line", "abc", {0, 2}, {{Qt::Key_Up}}, "abc", {0, 0}, ""},
      {"down on the last line", "abc", {0, 1}, {{Qt::Key_Down}}, "abc", {0, 3}, ""},
      {"ctrl+right", "one two", {0, 0}, {{Qt::Key_Right, kCtrl}}, "one two", {0, 4}, ""},
      {"ctrl+left", "one two", {0, 6}, {{Qt::Key_Left, kCtrl}}, "one two", {0, 4}, ""},
      {"shift+right",
       "abc",
       {0, 0},
       {{Qt::Key_Right, kShift}, {Qt::Key_Right, kShift}},
       "abc",
       {0, 2},
       "ab"},
      {"shift+down spans lines",
       "ab\ncd",
       {0, 1},
       {{Qt::Key_Down, kShift}},
       "ab\ncd",
       {1, 1},
       "b\nc"},
      {"shift+end then typing replaces",
       "abc\nde",
       {0, 1},
       {{Qt::Key_End, kShift}, {Qt::Key_X}},
       "ax\nde",
       {0, 2},
       ""},
      {"ctrl+shift+end",
       "ab\ncd\nef",
       {1, 1},
       {{Qt::Key_End, kCtrlShift}},
       "ab\ncd\nef",
       {2, 2},
       "d\nef"},
      {"left ends a selection at its start",
       "abc",
       {0, 1},
       {{Qt::Key_Right, kShift}, {Qt::Key_Right, kShift}, {Qt::Key_Left}},
       "abc",
       {0, 1},
       ""},
      {"ctrl+a selects everything",
       "ab\ncd",
       {0, 1},
       {{Qt::Key_A, kCtrl}},
       "ab\ncd",
       {1, 2},
       "ab\ncd"},
      {"ctrl+a, delete empties",
       "ab\ncd\n",
       {0, 1},
       {{Qt::Key_A, kCtrl}, {Qt::Key_Delete}},
       "",
       {0, 0},
       ""},
      {"backspace removes a selection across lines",
       "ab\ncd",
       {0, 1},
       {{Qt::Key_Down, kShift}, {Qt::Key_Backspace}},
       "ad",
       {0, 1},
       ""},
      {"ctrl+backspace removes a word",
       "one two",
       {0, 7},
       {{Qt::Key_Backspace, kCtrl}},
       "one ",
       {0, 4},
       ""},
      {"backspace takes a whole surrogate pair",
       QStringLiteral("a\U0001F600"),
       {0, 3},
       {{Qt::Key_Backspace}},
       "a",
       {0, 1},
       ""},
      {"right steps over a surrogate pair",
       QStringLiteral("\U0001F600b"),
       {0, 0},
       {{Qt::Key_Right}},
       QStringLiteral("\U0001F600b"),
       {0, 2},
       ""},
      {"right steps over a base and its mark",
       QStringLiteral("e\u0301x"),
       {0, 0},
       {{Qt::Key_Right}},
       QStringLiteral("e\u0301x"),
       {0, 2},
       ""},
      {"left steps back over a base and its mark",
       QStringLiteral("ae\u0301"),
       {0, 3},
       {{Qt::Key_Left}},
       QStringLiteral("ae\u0301"),
       {0, 1},
       ""},
      {"backspace leaves no lone mark",
       QStringLiteral("ae\u0301"),
       {0, 3},
       {{Qt::Key_Backspace}},
       "a",
       {0, 1},
       ""},
      {"delete takes a base and its marks",
       QStringLiteral("ae\u0301\u0323b"),
       {0, 1},
       {{Qt::Key_Delete}},
       "ab",
       {0, 1},
       ""},
      {"shift+right selects a whole emoji sequence",
       QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467!"),
       {0, 0},
       {{Qt::Key_Right, kShift}},
       QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467!"),
       {0, 8},
       QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467")},
      {"backspace takes a whole emoji sequence",
       QStringLiteral("a\U0001F468\u200D\U0001F469\u200D\U0001F467"),
       {0, 9},
       {{Qt::Key_Backspace}},
       "a",
       {0, 1},
       ""},
      {"a flag is one step",
       QStringLiteral("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7"),
       {0, 0},
       {{Qt::Key_Right}, {Qt::Key_Delete}},
       QStringLiteral("\U0001F1E9\U0001F1EA"),
       {0, 4},
       ""},
      {"delete takes a surrogate pair",
       QStringLiteral("\U0001F600b"),
       {0, 0},
       {{Qt::Key_Delete}},
       "b",
       {0, 0},
       ""},
      {"ctrl+right skips punctuation to the next word",
       "one, two",
       {0, 0},
       {{Qt::Key_Right, kCtrl}},
       "one, two",
       {0, 5},
       ""},
      {"ctrl+right takes an underscore as part of the word",
       "snake_case next",
       {0, 0},
       {{Qt::Key_Right, kCtrl}},
       "snake_case next",
       {0, 11},
       ""},
      {"ctrl+right at the last word goes to the end",
       "one two",
       {0, 5},
       {{Qt::Key_Right, kCtrl}},
       "one two",
       {0, 7},
       ""},
      {"ctrl+right at a line's end goes to the next line",
       "ab\ncd",
       {0, 2},
       {{Qt::Key_Right, kCtrl}},
       "ab\ncd",
       {1, 0},
       ""},
      {"ctrl+left goes to the word's start from inside it",
       "one two",
       {0, 2},
       {{Qt::Key_Left, kCtrl}},
       "one two",
       {0, 0},
       ""},
      {"ctrl+left at a line's start goes to the line before",
       "ab\ncd",
       {1, 0},
       {{Qt::Key_Left, kCtrl}},
       "ab\ncd",
       {0, 2},
       ""},
      {"ctrl+shift+left selects a word",
       "one two",
       {0, 7},
       {{Qt::Key_Left, kCtrlShift}},
       "one two",
       {0, 4},
       "two"},
      {"ctrl+delete removes up to the next word",
       "one two",
       {0, 0},
       {{Qt::Key_Delete, kCtrl}},
       "two",
       {0, 0},
       ""},
      {"ctrl+backspace removes an accented word whole",
       QStringLiteral("a caf\u0065\u0301"),
       {0, 7},
       {{Qt::Key_Backspace, kCtrl}},
       "a ",
       {0, 2},
       ""},
      {"tab is not typed", "ab", {0, 1}, {{Qt::Key_Tab}}, "ab", {0, 1}, ""},
      {"ctrl+letter is not typed", "ab", {0, 1}, {{Qt::Key_B, kCtrl}}, "ab", {0, 1}, ""},
  };
  // The case "tab is not typed" needs this: otherwise the Tab key would put a tab character into
  // the text.
  memo_.setTabChangesFocus(true);
  for (const KeyCase& c : cases) {
    memo_.setPlainText(c.text);
    // After the text, since the position must exist in the text it refers to.
    memo_.setCaret(c.caret);
    Press(c.keys);
    EXPECT_EQ(memo_.toPlainText(), c.expectedText) << c.name;
    EXPECT_EQ(memo_.caret(), c.expectedCaret) << c.name;
    EXPECT_EQ(memo_.selectedText(), c.expectedSelection) << c.name;
    // Wherever the keys lead, the caret must end up inside the visible area.
    EXPECT_TRUE(memo_.viewport()->rect().contains(memo_.cursorRect())) << c.name;
  }
}

// How many lines make a page depends on the font, so the first Page Down measures it and the later
// checks are multiples of that number. If a page is 6 lines, the caret goes 0, 6, 12 and back to
// 0.
TEST_F(EditTest, PageDownAndUpMoveByAScreenAndBack) {
  QString text;
  for (int i = 0; i < 100; ++i) text += QString("line %1\n").arg(i);
  memo_.setPlainText(text);
  Press({{Qt::Key_PageDown}});
  const qsizetype page = memo_.caret().line;
  EXPECT_GT(page, 1);
  EXPECT_LT(page, 100);
  EXPECT_TRUE(memo_.viewport()->rect().contains(memo_.cursorRect()));
  // Shift leaves the anchor where the first page ended, so the selection spans exactly one page.
  Press({{Qt::Key_PageDown, kShift}});
  EXPECT_EQ(memo_.caret().line, 2 * page);
  EXPECT_EQ(memo_.anchor().line, page);
  // Without Shift the selection goes, and two pages up cancel the two pages down. The scroll bar
  // must be back at 0 as well as the caret.
  Press({{Qt::Key_PageUp}, {Qt::Key_PageUp}});
  EXPECT_EQ(memo_.caret(), (Pos{0, 0}));
  EXPECT_EQ(memo_.verticalScrollBar()->value(), 0);
}

TEST_F(EditTest, CopyCutAndPasteGoThroughTheClipboard) {
  struct Case {
    const char* name;
    std::vector<Key> keys;
    QString expectedText;
    QString expectedClipboard;
  };
  // The caret starts after the "a". Shift+Down keeps column 1 and so selects "b\nc"; cutting that
  // joins the rest to "ad". In the Shift+Insert case End drops the selection first, so the copied
  // "b" is added after the existing one: "abb".
  const Case cases[] = {
      {"ctrl+c of lines", {{Qt::Key_Down, kShift}, {Qt::Key_C, kCtrl}}, "ab\ncd\nef", "b\nc"},
      {"ctrl+insert", {{Qt::Key_End, kShift}, {Qt::Key_Insert, kCtrl}}, "ab\ncd\nef", "b"},
      {"ctrl+x", {{Qt::Key_Down, kShift}, {Qt::Key_X, kCtrl}}, "ad\nef", "b\nc"},
      {"shift+delete cuts", {{Qt::Key_Right, kShift}, {Qt::Key_Delete, kShift}}, "a\ncd\nef", "b"},
      {"cut then paste puts it back",
       {{Qt::Key_Down, kShift}, {Qt::Key_X, kCtrl}, {Qt::Key_V, kCtrl}},
       "ab\ncd\nef",
       "b\nc"},
      {"shift+insert pastes",
       {{Qt::Key_Right, kShift}, {Qt::Key_C, kCtrl}, {Qt::Key_End}, {Qt::Key_Insert, kShift}},
       "abb\ncd\nef",
       "b"},
      {"ctrl+a, ctrl+c takes everything",
       {{Qt::Key_A, kCtrl}, {Qt::Key_C, kCtrl}},
       "ab\ncd\nef",
       "ab\ncd\nef"},
  };
  for (const Case& c : cases) {
    // A known content to start from: a copy that does nothing leaves "old" and fails the
    // comparison, instead of passing on what the case before had copied.
    QGuiApplication::clipboard()->setText("old");
    memo_.setPlainText("ab\ncd\nef");
    memo_.setCaret({0, 1});
    Press(c.keys);
    EXPECT_EQ(memo_.toPlainText(), c.expectedText) << c.name;
    EXPECT_EQ(QGuiApplication::clipboard()->text(), c.expectedClipboard) << c.name;
  }
}

TEST_F(EditTest, PastedBreaksOfAnyKindBecomeLines) {
  memo_.setPlainText("[]");
  memo_.setCaret({0, 1});
  // Three kinds of content in one string: \r\n counts as one break and a lone \r as another. The
  // result is three lines, and the caret ends after the "z", before the closing bracket.
  QGuiApplication::clipboard()->setText("x\r\ny\rz");
  memo_.paste();
  EXPECT_EQ(memo_.toPlainText(), "[x\ny\nz]");
  EXPECT_EQ(memo_.caret(), (Pos{2, 1}));
}

TEST_F(EditTest, TheMouseSetsTheCaretAndSelects) {
  memo_.setPlainText("alpha beta\ngamma delta\n");
  QTest::mouseClick(memo_.viewport(), Qt::LeftButton, Qt::NoModifier, At(1, 2));
  EXPECT_EQ(memo_.caret(), (Pos{1, 2}));
  EXPECT_FALSE(memo_.hasSelection());

  // Shift keeps the anchor at the earlier click, (1, 2), and moves the caret back to (0, 3). The
  // selection runs backward, yet its text reads forward: "ha beta", the break, "ga".
  QTest::mouseClick(memo_.viewport(), Qt::LeftButton, Qt::ShiftModifier, At(0, 3));
  EXPECT_EQ(memo_.selectedText(), "ha beta\nga");

  // Both points are taken before the press, because At moves the caret and would disturb a drag
  // that is under way.
  const QPoint from = At(0, 1), to = At(1, 4);
  QTest::mousePress(memo_.viewport(), Qt::LeftButton, Qt::NoModifier, from);
  QTest::mouseMove(memo_.viewport(), to);
  QTest::mouseRelease(memo_.viewport(), Qt::LeftButton, Qt::NoModifier, to);
  EXPECT_EQ(memo_.selectedText(), "lpha beta\ngamm");

  // Column 8 is inside "delta", which starts at column 6; the double-click must grow to both ends
  // of the word.
  const QPoint word = At(1, 8);
  QTest::mouseDClick(memo_.viewport(), Qt::LeftButton, Qt::NoModifier, word);
  EXPECT_EQ(memo_.selectedText(), "delta");
}

TEST_F(EditTest, ALongLineIsReachedByTheHorizontalScrollBar) {
  const QString longLine(3000, QChar('W'));
  memo_.setPlainText("short\n" + longLine + "\nshort");
  QScrollBar* h = memo_.horizontalScrollBar();
  const int width = QFontMetrics(memo_.font()).horizontalAdvance(longLine);
  // The bar's maximum plus one viewport width is the rightmost pixel that can be brought into
  // view, so it must reach at least the measured width of the line.
  EXPECT_GE(h->maximum() + memo_.viewport()->width(), width);
  memo_.setCaret({1, longLine.size()});
  memo_.ensureCursorVisible();
  EXPECT_TRUE(memo_.viewport()->rect().contains(memo_.cursorRect()));
  EXPECT_LE(h->value(), h->maximum());
  // A lower bound too: the view has to stand near the line's end, not merely somewhere to the
  // right.
  EXPECT_GT(h->value(), width - 2 * memo_.viewport()->width());
  EXPECT_EQ(memo_.lineWrapMode(), Edit::NoWrap);
  EXPECT_EQ(memo_.lineCount(), 3);
}

TEST_F(EditTest, TheViewFollowsTheFont) {
  const QString longLine(500, QChar('m'));
  memo_.setPlainText(longLine);
  // The same field goes through three sizes, so a line height or width remembered from the font
  // before would show up here.
  for (int pixels : {10, 16, 24}) {
    QFont font("DejaVu Sans");
    font.setPixelSize(pixels);
    memo_.setFont(font);
    const QFontMetrics metrics(font);
    EXPECT_EQ(memo_.lineHeight(), metrics.lineSpacing()) << pixels;
    EXPECT_GE(memo_.horizontalScrollBar()->maximum() + memo_.viewport()->width(),
              metrics.horizontalAdvance(longLine))
        << pixels;
    // The upper bound leaves three average characters of slack, so the range may include some room
    // past the text but not a width measured with a larger font.
    EXPECT_LT(memo_.horizontalScrollBar()->maximum() + memo_.viewport()->width(),
              metrics.horizontalAdvance(longLine) + 3 * metrics.averageCharWidth())
        << pixels;
  }
}

TEST_F(EditTest, TheContextMenuOffersWhatApplies) {
  struct Case {
    const char* name;
    QString text;
    // Selects the whole text; without it nothing is selected.
    bool select;
    bool readOnly;
    QString clipboard;
    QStringList enabled;
  };
  // The lists are in menu order and hold the enabled entries only. Cut and Delete need a selection
  // and a writable field, Paste needs a writable field and some text on the clipboard, and Copy
  // works in a read-only field too.
  const Case cases[] = {
      {"a selection",
       "ab",
       true,
       false,
       "x",
       {"Cu&t", "&Copy", "&Paste", "Delete", "Select All", "Show Times", "Clock Time",
        "Time Since Previous Line", "Times from Here", "Follow New Lines", "Read New Lines Aloud"}},
      {"no selection",
       "ab",
       false,
       false,
       "x",
       {"&Paste", "Select All", "Show Times", "Clock Time", "Time Since Previous Line",
        "Times from Here", "Follow New Lines", "Read New Lines Aloud"}},
      {"an empty clipboard",
       "ab",
       false,
       false,
       "",
       {"Select All", "Show Times", "Clock Time", "Time Since Previous Line", "Times from Here",
        "Follow New Lines", "Read New Lines Aloud"}},
      {"read-only",
       "ab",
       true,
       true,
       "x",
       {"&Copy", "Select All", "Show Times", "Clock Time", "Time Since Previous Line",
        "Times from Here", "Follow New Lines", "Read New Lines Aloud"}},
      // The empty last line has no time to count from.
      {"an empty field",
       "",
       false,
       false,
       "",
       {"Show Times", "Clock Time", "Time Since Previous Line", "Follow New Lines",
        "Read New Lines Aloud"}},
  };
  for (const Case& c : cases) {
    memo_.setReadOnly(c.readOnly);
    // The field is already read-only in one case; that stops the user's edits, not text set by the
    // program.
    memo_.setPlainText(c.text);
    if (c.select) memo_.selectAll();
    QGuiApplication::clipboard()->setText(c.clipboard);
    std::unique_ptr<QMenu> menu(memo_.createStandardContextMenu());
    QStringList enabled;
    for (QAction* action : menu->actions()) {
      if (!action->isSeparator() && action->isEnabled()) enabled << action->text();
    }
    EXPECT_EQ(enabled, c.enabled) << c.name;
  }
  memo_.setReadOnly(false);
  memo_.setPlainText("ab\ncd");
  std::unique_ptr<QMenu> menu(memo_.createStandardContextMenu());
  const QList<QAction*> actions = menu->actions();
  // Looked up by its text, so the test does not depend on where the entry stands in the menu.
  const auto all = std::find_if(actions.begin(), actions.end(),
                                [](QAction* a) { return a->text() == "Select All"; });
  ASSERT_NE(all, actions.end());
  (*all)->trigger();
  // Triggering the entry must act on the field, here selecting across both lines.
  EXPECT_EQ(memo_.selectedText(), "ab\ncd");
}

TEST_F(EditTest, AssistiveToolsSeeAnEditableMultiLineText) {
  memo_.setPlainText("first\nsecond");
  memo_.setCaret({1, 2});
  // Qt keeps the interface in its cache and owns it, so it is not deleted here.
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&memo_);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->role(), QAccessible::EditableText);
  EXPECT_TRUE(face->state().multiLine);
  EXPECT_TRUE(face->state().editable);
  EXPECT_EQ(face->text(QAccessible::Value), "second");
  memo_.setReadOnly(true);
  // The same interface object is asked again, so its state has to be read from the field at each
  // call.
  EXPECT_TRUE(face->state().readOnly);
  memo_.setReadOnly(false);
}

TEST_F(EditTest, TabMovesTheFocusOnOrIsTypedAsAsked) {
  // A window of its own with a second focusable widget, so that Tab has somewhere to go. The
  // window owns both children and deletes them.
  QWidget window;
  auto* memo = new Edit(&window);
  auto* next = new QWidget(&window);
  next->setFocusPolicy(Qt::StrongFocus);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  for (bool changesFocus : {true, false}) {
    memo->setTabChangesFocus(changesFocus);
    // The second round needs an empty text and the focus back, which the first round handed on to
    // the other widget.
    memo->clear();
    memo->setFocus();
    QTest::keyClick(memo, Qt::Key_Tab);
    EXPECT_EQ(memo->toPlainText(), changesFocus ? "" : "\t") << changesFocus;
    EXPECT_EQ(QApplication::focusWidget() == next, changesFocus) << changesFocus;
  }
}

TEST_F(EditTest, AReadOnlyFieldTakesNoEditsButCopies) {
  memo_.setPlainText("ab");
  memo_.setReadOnly(true);
  memo_.setCaret({0, 1});
  // Typing, deleting and breaking a line must do nothing, while select all and copy still work;
  // the clipboard check proves those two.
  Press({{Qt::Key_X},
         {Qt::Key_Backspace},
         {Qt::Key_Return},
         {Qt::Key_A, kCtrl},
         {Qt::Key_C, kCtrl},
         {Qt::Key_V, kCtrl}});
  EXPECT_EQ(memo_.toPlainText(), "ab");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "ab");
}

}  // namespace

namespace {

TEST_F(EditTest, UndoAndRedoStepThroughTheUsersEdits) {
  struct Case {
    const char* name;
    QString text;
    Pos caret;
    // Takes the fixture, so that a case can mix typed keys, a paste and direct calls on the field.
    std::function<void(EditTest&)> edit;
    std::vector<Key> keys;  // after the edit
    QString expectedText;
    Pos expectedCaret;
    QString expectedSelection;
  };
  auto type = [](const char* text) {
    // keyClicks sends one character at a time, so it is the field that has to join them into undo
    // steps.
    return [text](EditTest& t) { QTest::keyClicks(&t.memo_, text); };
  };
  const Key undo{Qt::Key_Z, kCtrl};
  // A typed word takes the space after it into its step: "one two" is two steps, and the first
  // undo leaves "one ". A typed break closes a step in the same way, so undoing after "ab",
  // Return, "cd" leaves "ab\n".
  const Case cases[] = {
      {"typing undoes a word at a time", "", {0, 0}, type("one two"), {undo}, "one ", {0, 4}, ""},
      {"and all of it", "", {0, 0}, type("one two"), {undo, undo}, "", {0, 0}, ""},
      {"ctrl+y redoes",
       "",
       {0, 0},
       type("one two"),
       {undo, undo, {Qt::Key_Y, kCtrl}},
       "one ",
       {0, 4},
       ""},
      {"ctrl+shift+z redoes",
       "",
       {0, 0},
       type("one two"),
       {undo, {Qt::Key_Z, kCtrlShift}},
       "one two",
       {0, 7},
       ""},
      {"a typed line goes with its break", "", {0, 0}, type("ab\rcd"), {undo}, "ab\n", {1, 0}, ""},
      {"backspaces come back together",
       "abc",
       {0, 3},
       [](EditTest& t) {
         t.Press({{Qt::Key_Backspace}, {Qt::Key_Backspace}});
       },
       {undo},
       "abc",
       {0, 3},
       ""},
      {"a replaced selection comes back selected",
       "one two",
       {0, 7},
       [](EditTest& t) {
         // The selection is made backward from 7 to 4, so after the undo the caret must be at 4,
         // the selection's start, with "two" selected again.
         t.Press({{Qt::Key_Left, kCtrlShift}, {Qt::Key_X}});
       },
       {undo},
       "one two",
       {0, 4},
       "two"},
      {"a paste is a step of its own",
       "",
       {0, 0},
       [](EditTest& t) {
         QTest::keyClicks(&t.memo_, "ab");
         QGuiApplication::clipboard()->setText("XY");
         t.memo_.paste();
       },
       {undo},
       "ab",
       {0, 2},
       ""},
      {"a new edit drops what could be redone",
       "",
       {0, 0},
       [](EditTest& t) {
         QTest::keyClicks(&t.memo_, "ab");
         t.Press({{Qt::Key_Z, kCtrl}});
         // This edit comes after an undo, so the undone "ab" can no longer be redone and the
         // Ctrl+Y that follows changes nothing.
         QTest::keyClicks(&t.memo_, "c");
       },
       {{Qt::Key_Y, kCtrl}},
       "c",
       {0, 1},
       ""},
      {"undo with nothing to undo", "ab", {0, 1}, [](EditTest&) {}, {undo}, "ab", {0, 1}, ""},
      {"a whole emoji typed and undone",
       "a",
       {0, 1},
       [](EditTest& t) { t.TypeText(QStringLiteral("\U0001F600")); },
       {undo},
       "a",
       {0, 1},
       ""},
  };
  for (const Case& c : cases) {
    // Setting the text also leaves nothing to undo, which the case "undo with nothing to undo"
    // relies on: its "ab" survives Ctrl+Z.
    memo_.setPlainText(c.text);
    memo_.setCaret(c.caret);
    c.edit(*this);
    Press(c.keys);
    EXPECT_EQ(memo_.toPlainText(), c.expectedText) << c.name;
    EXPECT_EQ(memo_.caret(), c.expectedCaret) << c.name;
    EXPECT_EQ(memo_.selectedText(), c.expectedSelection) << c.name;
  }
}

TEST_F(EditTest, AppendedTextIsNeverUndoneAndKeepsTheUsersStepsValid) {
  memo_.setPlainText("first\n");
  // The caret stands at the end, which is why the append below carries it along and the next
  // typing lands after "log".
  memo_.setCaret(memo_.endPos());
  QTest::keyClicks(&memo_, "ab");
  memo_.appendAtEnd("\nlog");  // as the log appends after an open line
  EXPECT_EQ(memo_.caret(), memo_.endPos());
  QTest::keyClicks(&memo_, "cd");
  EXPECT_EQ(memo_.toPlainText(), "first\nab\nlogcd");
  // The first undo removes "cd" and the second "ab", though "\nlog" came in after it. What remains
  // is the first line, an empty line and "log".
  Press({{Qt::Key_Z, kCtrl}, {Qt::Key_Z, kCtrl}});
  EXPECT_EQ(memo_.toPlainText(), "first\n\nlog");
  EXPECT_FALSE(memo_.canUndo());
  Press({{Qt::Key_Y, kCtrl}, {Qt::Key_Y, kCtrl}});
  EXPECT_EQ(memo_.toPlainText(), "first\nab\nlogcd");
  // An append between an undo and its redo leaves both possible.
  Press({{Qt::Key_Z, kCtrl}});
  // The undone "cd" stood before this text, so the redo must still find its place.
  memo_.appendAtEnd("\nmore");
  Press({{Qt::Key_Y, kCtrl}});
  EXPECT_EQ(memo_.toPlainText(), "first\nab\nlogcd\nmore");
}

TEST_F(EditTest, TheUndoHistoryKeepsToItsBound) {
  // A thousand UTF-16 units, that is 2,000 bytes.
  const QString chunk(1000, QChar('x'));
  memo_.setUndoLimit(10000);
  for (int i = 0; i < 20; ++i) {
    // Moves the caret to the end before each insertion, so that the chunks line up one after
    // another.
    memo_.setCaret(memo_.endPos());
    memo_.insertText(chunk);
  }
  int undone = 0;
  // Counts the steps that survived; the oldest ones are dropped first, so the chunks still in the
  // text are the first 16 of 20.
  while (memo_.canUndo()) {
    memo_.undo();
    ++undone;
  }
  // Four steps of 2,000 bytes and their bookkeeping fit in 10,000.
  EXPECT_EQ(undone, 4);
  EXPECT_EQ(memo_.toPlainText().size(), 16 * chunk.size());
  // An edit larger than the bound cannot be undone, nor what came before it.
  memo_.insertText("y");
  // 6,000 units are 12,000 bytes, more than the bound of 10,000. The step for "y" must go as well:
  // undoing it without the larger edit on top would apply to a text that no longer matches.
  memo_.insertText(QString(6000, QChar('z')));
  EXPECT_FALSE(memo_.canUndo());
  memo_.setUndoLimit(History::kDefaultBytes);
}

TEST_F(EditTest, TheContextMenuOffersUndoAndRedoWhenThereIsAStep) {
  // With text on the clipboard "&Paste" would be enabled and the lists below would not match.
  QGuiApplication::clipboard()->clear();
  memo_.setPlainText("");
  // The times' and following's entries are there whatever the history.
  EXPECT_EQ(EnabledMenuItems(), (QStringList{"Show Times", "Clock Time", "Time Since Previous Line",
                                             "Follow New Lines", "Read New Lines Aloud"}));
  QTest::keyClicks(&memo_, "ab");
  EXPECT_EQ(EnabledMenuItems(), (QStringList{"&Undo", "Select All", "Show Times", "Clock Time",
                                             "Time Since Previous Line", "Times from Here",
                                             "Follow New Lines", "Read New Lines Aloud"}));
  std::unique_ptr<QMenu> menu(memo_.createStandardContextMenu());
  // Undo is the menu's first entry; triggering it empties the field again and leaves one step to
  // redo.
  menu->actions().first()->trigger();
  EXPECT_EQ(memo_.toPlainText(), "");
  EXPECT_EQ(EnabledMenuItems(),
            (QStringList{"&Redo", "Show Times", "Clock Time", "Time Since Previous Line",
                         "Follow New Lines", "Read New Lines Aloud"}));
  memo_.setReadOnly(true);
  // There is still a step to redo, but a read-only field must not offer it.
  EXPECT_EQ(EnabledMenuItems(), (QStringList{"Show Times", "Clock Time", "Time Since Previous Line",
                                             "Follow New Lines", "Read New Lines Aloud"}));
  memo_.setReadOnly(false);
}

TEST_F(EditTest, AKeysWholeTextIsTyped) {
  struct Case {
    const char* name;
    QString keyText;
    QString expected;
  };
  const Case cases[] = {
      {"a character beyond the first plane", QStringLiteral("\U0001F600"),
       QStringLiteral("[\U0001F600]")},
      {"a base and its mark", QStringLiteral("e\u0301"), QStringLiteral("[e\u0301]")},
      {"an emoji sequence", QStringLiteral("\U0001F468\u200D\U0001F469"),
       QStringLiteral("[\U0001F468\u200D\U0001F469]")},
      {"a control character is not typed", QStringLiteral("\x1b"), "[]"},
  };
  for (const Case& c : cases) {
    memo_.setPlainText("[]");
    memo_.setCaret({0, 1});
    // The whole string comes in one event, so the field may not take just its first code unit:
    // half a surrogate pair would be left in the text.
    TypeText(c.keyText);
    EXPECT_EQ(memo_.toPlainText(), c.expected) << c.name;
  }
}

TEST_F(EditTest, DoubleAndTripleClicksSelectWordsAndLinesAndDragsExtendByThem) {
  struct Case {
    const char* name;
    // 2 selects by words, 3 by lines.
    int clicks;
    Pos at;
    // Points visited in order with the button held; empty for a click without a drag.
    std::vector<Pos> dragTo;
    QString expected;
  };
  // A drag keeps the unit first clicked and adds whole units up to the pointer. From "delta" back
  // to column 7 of the first line, inside "beta", both words are selected entire: "beta\ngamma
  // delta".
  const Case cases[] = {
      {"a double-click selects a word", 2, {1, 2}, {}, "gamma"},
      {"on a space, the spaces", 2, {0, 5}, {}, " "},
      {"a double-click drag extends by words", 2, {0, 1}, {{1, 2}}, "alpha beta\ngamma"},
      {"and backwards from the first word", 2, {1, 8}, {{0, 7}}, "beta\ngamma delta"},
      {"a triple-click selects the line with its break", 3, {1, 2}, {}, "gamma delta\n"},
      {"the last line has no break", 3, {2, 1}, {}, "last"},
      {"a triple-click drag extends by lines", 3, {0, 3}, {{1, 1}}, "alpha beta\ngamma delta\n"},
      {"and upwards", 3, {2, 2}, {{1, 4}}, "gamma delta\nlast"},
  };
  memo_.setPlainText("alpha beta\ngamma delta\nlast");
  for (const Case& c : cases) {
    memo_.setCaret({});
    const QPoint at = At(c.at.line, c.at.column);
    Mouse(QEvent::MouseButtonPress, at);
    Mouse(QEvent::MouseButtonRelease, at, Qt::NoButton);
    Mouse(QEvent::MouseButtonDblClick, at);
    // A triple-click arrives as a double-click followed by an ordinary press at the same place,
    // soon enough after it; the field has to recognise the third press itself.
    if (c.clicks == 3) {
      Mouse(QEvent::MouseButtonRelease, at, Qt::NoButton);
      Mouse(QEvent::MouseButtonPress, at);
    }
    // At moves the caret and puts it back before each move is sent, so the extension must come
    // from the unit the clicks chose and not from where the caret stands.
    for (Pos to : c.dragTo) Mouse(QEvent::MouseMove, At(to.line, to.column));
    // Released at the starting point, not at the last one dragged to: the release must leave the
    // selection as the moves made it.
    Mouse(QEvent::MouseButtonRelease, at, Qt::NoButton);
    EXPECT_EQ(memo_.selectedText(), c.expected) << c.name;
  }
  // A press long after a double-click is a single click again.
  const QPoint at = At(0, 2);
  Mouse(QEvent::MouseButtonDblClick, at);
  Mouse(QEvent::MouseButtonRelease, at, Qt::NoButton);
  // Waits until the platform's interval has surely passed, so the next press cannot count as the
  // third click.
  QTest::qWait(QApplication::doubleClickInterval() + 50);
  Mouse(QEvent::MouseButtonPress, at);
  Mouse(QEvent::MouseButtonRelease, at, Qt::NoButton);
  EXPECT_FALSE(memo_.hasSelection());
}

TEST_F(EditTest, AnInputMethodComposesCommitsAndReplaces) {
  struct Case {
    const char* name;
    std::function<void(EditTest&)> events;
    QString expectedText;
    Pos expectedCaret;
  };
  // In "abc" with the caret at 3, the range (-2, 1) starts at 1 and covers the "b", which gives
  // "aXc" with the caret at 2. One undo brings back both the "b" and the caret at 3.
  const Case cases[] = {
      {"a pre-edit is not text yet", [](EditTest& t) { t.Preedit("ka"); }, "abc", {0, 3}},
      {"a commit is",
       [](EditTest& t) {
         t.Preedit("ka");
         t.Commit(QStringLiteral("\u304B"));
       },
       QStringLiteral("abc\u304B"),
       {0, 4}},
      {"a cancelled pre-edit leaves nothing",
       [](EditTest& t) {
         t.Preedit("ka");
         t.Preedit("");
       },
       "abc",
       {0, 3}},
      {"a replacement range counts from the caret",
       [](EditTest& t) { t.Commit("X", -2, 1); },
       "aXc",
       {0, 2}},
      {"a replacement is undone as one",
       [](EditTest& t) {
         t.Commit("X", -2, 1);
         t.Press({{Qt::Key_Z, kCtrl}});
       },
       "abc",
       {0, 3}},
      {"a commit replaces the selection",
       [](EditTest& t) {
         // Selects back from 3 to 1, so "bc" is what the commit replaces.
         t.memo_.setCaret({0, 1}, true);
         t.Commit("Y");
       },
       "aY",
       {0, 2}},
  };
  for (const Case& c : cases) {
    memo_.setPlainText("abc");
    memo_.setCaret({0, 3});
    c.events(*this);
    EXPECT_EQ(memo_.toPlainText(), c.expectedText) << c.name;
    EXPECT_EQ(memo_.caret(), c.expectedCaret) << c.name;
    // The first case ends while still composing; an empty pre-edit closes that before the next
    // case loads its text.
    Preedit("");
  }
}

TEST_F(EditTest, APreEditIsDrawnAtTheCaretAndTheCandidateWindowFollowsIt) {
  memo_.setPlainText("ab");
  memo_.setCaret({0, 2});
  const QRect before = Query(Qt::ImCursorRectangle).toRect();
  const QImage plain = memo_.viewport()->grab().toImage();
  Preedit("WWW");
  const QRect after = Query(Qt::ImCursorRectangle).toRect();
  // Three letters are composed, and the rectangle must move by more than two of them, since the
  // candidate window belongs at the end of the pre-edit.
  EXPECT_GT(after.left(), before.left() + QFontMetrics(memo_.font()).horizontalAdvance("WW"));
  EXPECT_EQ(after.top(), before.top());
  const QImage composing = memo_.viewport()->grab().toImage();
  const QRect line = memo_.rectOf({0, 0});
  const std::vector<int> plainInk = InkColumns(plain, line.top(), line.bottom() + 1);
  const std::vector<int> composedInk = InkColumns(composing, line.top(), line.bottom() + 1);
  ASSERT_FALSE(plainInk.empty());
  ASSERT_FALSE(composedInk.empty());
  // The composed letters must be painted to the right of the "ab", which the text itself does not
  // contain yet.
  EXPECT_GT(composedInk.back(), plainInk.back() + 10);
  // The underline runs below the pre-edit text.
  const std::vector<int> underline = InkColumns(composing, line.bottom() - 2, line.bottom() + 1);
  // The band is the line's last three rows. Neither "ab" nor "WWW" has a descender, so ink there
  // comes from the underline.
  EXPECT_FALSE(underline.empty());
  Preedit("");
}

TEST_F(EditTest, AnInputMethodSeesAWindowOfALongLine) {
  memo_.setPlainText(QString(5000, QChar('a')) + "\nnext");
  memo_.setCaret({0, 2500});
  // The input method gets 2,048 units around the caret rather than the whole line. With the caret
  // at 2500 the window starts at 1476, so the caret is 1024 into it, while the absolute position
  // stays 2500.
  EXPECT_EQ(Query(Qt::ImSurroundingText).toString().size(), 2048);
  EXPECT_EQ(Query(Qt::ImCursorPosition).toInt(), 1024);
  EXPECT_EQ(Query(Qt::ImAbsolutePosition).toLongLong(), 2500);
  memo_.setCaret({1, 2});
  EXPECT_EQ(Query(Qt::ImSurroundingText).toString(), "next");
  EXPECT_EQ(Query(Qt::ImCursorPosition).toInt(), 2);
  // 5,000 units of the first line, one for its break and 2 on the second line give 5003.
  EXPECT_EQ(Query(Qt::ImAbsolutePosition).toLongLong(), 5003);
}

TEST_F(EditTest, AssistiveToolsReadAndEditThroughTheTextInterface) {
  // A hundred million lines: answers must come from the lines asked about.
  const qsizetype count = 100'000'000;
  memo_.clear();
  memo_.appendRepeated("Read 200B.", count);
  memo_.appendAtEnd("line 199990\nline 199991\n");
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&memo_);
  ASSERT_NE(face, nullptr);
  QAccessibleTextInterface* textFace = face->textInterface();
  ASSERT_NE(textFace, nullptr);
  // Each repeated line is 10 units and its break, so the two lines appended last start at
  // 1,100,000,000. That still fits the int offsets of Qt's accessibility interface.
  const int far = static_cast<int>(count * 11);
  // Two lines of 11 units, each with a break, make the 24.
  EXPECT_EQ(textFace->characterCount(), far + 24);
  EXPECT_EQ(textFace->text(far, far + 23), "line 199990\nline 199991");
  // Half of far is the start of a line, so the unit before it is the break of the previous one.
  EXPECT_EQ(textFace->text(far / 2 - 1, far / 2 + 10), "\nRead 200B.");
  int start = 0, end = 0;
  EXPECT_EQ(textFace->textAtOffset(far + 2, QAccessible::LineBoundary, &start, &end),
            "line 199990\n");
  EXPECT_EQ(start, far);
  EXPECT_EQ(textFace->textBeforeOffset(far + 2, QAccessible::LineBoundary, &start, &end),
            "Read 200B.\n");
  EXPECT_EQ(start, far - 11);
  // far + 2 is inside "line", and the space after it counts as a piece of its own; so does the
  // space before the number, which starts at far + 5.
  EXPECT_EQ(textFace->textAfterOffset(far + 2, QAccessible::WordBoundary, &start, &end), " ");
  EXPECT_EQ(textFace->textBeforeOffset(far + 5, QAccessible::WordBoundary, &start, &end), " ");
  EXPECT_EQ(textFace->textAtOffset(far + 5, QAccessible::WordBoundary, &start, &end), "199990");

  textFace->setSelection(0, far, far + 4);
  EXPECT_EQ(memo_.selectedText(), "line");
  EXPECT_EQ(textFace->cursorPosition(), far + 4);
  int from = 0, to = 0;
  textFace->selection(0, &from, &to);
  EXPECT_EQ(std::make_pair(from, to), std::make_pair(far, far + 4));

  QAccessibleEditableTextInterface* editFace = face->editableTextInterface();
  ASSERT_NE(editFace, nullptr);
  editFace->replaceText(far, far + 4, "LINE");
  EXPECT_EQ(memo_.line(count), "LINE 199990");
  // An edit made by an assistive tool enters the user's undo history like typing does.
  memo_.undo();
  EXPECT_EQ(memo_.line(count), "line 199990");

  memo_.setPlainText(QStringLiteral("ae\u0301b"));
  // Offset 1 is the "e"; the character there includes its combining mark, so two units come back.
  EXPECT_EQ(textFace->textAtOffset(1, QAccessible::CharBoundary, &start, &end),
            QStringLiteral("e\u0301"));
}

TEST_F(EditTest, ALongLineIsMeasuredInPiecesThatMeetExactly) {
  // Wide text, and a mark right where a piece would end.
  QString line;
  while (line.size() < 1023) line += QStringLiteral("Read \u2192 200B. ");
  // Leaves 1,023 units, so that the "e" added next is at 1023 and its mark at 1024.
  line.truncate(1023);
  line += QStringLiteral("e\u0301");
  while (line.size() < 5000) line += QStringLiteral("tab\there \u00e9 ");
  memo_.setPlainText(line);
  int previous = -1;
  for (qsizetype column = 0; column <= line.size(); ++column) {
    if (column == 1024) continue;  // inside e + mark
    const int x = XOf({0, column});
    // Equal is allowed, smaller is not: where two pieces meet, the next one may not start to the
    // left of where the last ended.
    ASSERT_GE(x, previous) << column;
    previous = x;
    const QRect r = memo_.rectOf({0, column});
    memo_.scrollToLine(0);
    const Pos hit = memo_.posAt(QPoint(r.left(), r.center().y()));
    // The way back as well: the left edge of a column must hit that same column, so any drift
    // between drawing and hit testing shows.
    ASSERT_EQ(hit, (Pos{0, column})) << column;
  }
}

TEST_F(EditTest, EditsInALongLineKeepItsPlacesAsAFreshLayoutHasThem) {
  QString line;
  while (line.size() < 6000) line += QStringLiteral("abc\tdef \u00fc ");
  memo_.setPlainText(line);
  memo_.setCaret({0, 3000});
  QTest::keyClicks(&memo_, "xyz");
  // Insertions and removals in the middle of the line, where a layout made in pieces would have to
  // shift what follows.
  Press({{Qt::Key_Backspace}, {Qt::Key_Left}, {Qt::Key_Delete}, {Qt::Key_Tab}});
  memo_.setCaret({0, 5999});
  QTest::keyClicks(&memo_, "end");
  // It never saw the edits, so its places come from the final text alone.
  Edit fresh;
  fresh.resize(memo_.size());
  fresh.setPlainText(memo_.toPlainText());
  // Columns well before the edit, right around it, and far behind it up to the second edit near
  // the end.
  for (qsizetype column : {0, 100, 2999, 3000, 3001, 3004, 4000, 5999, 6003}) {
    // Both are whole pixels from a fractional offset.
    EXPECT_NEAR(XOf({0, column}), fresh.rectOf({0, column}).left(), 1) << column;
  }
}

// Lines of one length, so that a layout kept for the wrong line would be
// drawn in its place.
TEST_F(EditTest, AnEditAfterAPaintIsDrawnAsAFreshFieldDrawsIt) {
  struct Case {
    const char* name;
    bool append;  // else replaced from..to
    Pos from, to;
    QString text;
  };
  const std::vector<Case> cases = {
      {"line appended", true, {}, {}, "\nline 99"},
      {"last line appended to", true, {}, {}, "+"},
      {"lines before the view", false, {0, 0}, {0, 0}, "new 1\nnew 2\n"},
      {"lines removed in the view", false, {8, 2}, {10, 3}, ""},
      {"a character replaced", false, {9, 6}, {9, 7}, "x"},
      {"the last line's replaced", false, {13, 6}, {13, 7}, "x"},
  };
  memo_.resize(300, 400);  // the last line in view too
  for (const Case& c : cases) {
    QString text = "line 10";
    for (int i = 11; i < 24; ++i) text += QStringLiteral("\nline %1").arg(i);
    memo_.setPlainText(text);
    // A caret drawn in one image and not in the other would make them differ.
    memo_.clearFocus();
    memo_.scrollToLine(4);
    // Paints before the edit, so that there are drawn lines which the edit has to make the field
    // lay out again.
    memo_.viewport()->grab();
    if (c.append) {
      memo_.appendAtEnd(c.text);
    } else {
      memo_.replace(c.from, c.to, c.text);
    }
    memo_.scrollToLine(4);
    Edit fresh;
    fresh.resize(memo_.size());
    fresh.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&fresh));
    fresh.setPlainText(memo_.toPlainText());
    fresh.clearFocus();
    fresh.scrollToLine(memo_.firstVisibleLine());
    const QImage drawn = memo_.viewport()->grab().toImage();
    const QImage expected = fresh.viewport()->grab().toImage();
    EXPECT_EQ(drawn, expected) << c.name;
  }
}

// Counts the paints a widget gets.
class PaintCount : public QObject {
 public:
  // The filter sits in the event path ahead of the widget, so the count starts with the first
  // event after construction.
  explicit PaintCount(QWidget* w) { w->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    // False lets the event go on, so the widget still paints itself.
    return false;
  }
};

TEST_F(EditTest, AScrollBarPaintsAgainOnlyWhenItsHandleMoves) {
  memo_.appendRepeated("Reading\u2026\n", 100000);
  // Lets the paints caused by filling the field finish before counting begins.
  QTest::qWait(100);
  const PaintCount bar(memo_.verticalScrollBar());
  // One more line moves the handle of a bar at its end by less than a pixel.
  for (int i = 0; i < 5; ++i) {
    memo_.appendAtEnd("Read 200B.\n");
    QTest::qWait(40);
  }
  // The view has followed the appended lines down to the end, so the missing paints do not come
  // from a bar that stood still.
  EXPECT_EQ(memo_.verticalScrollBar()->value(), memo_.verticalScrollBar()->maximum());
  EXPECT_EQ(bar.paints, 0);
  memo_.scrollToLine(0);
  QTest::qWait(40);
  EXPECT_GE(bar.paints, 1);
  const int moved = bar.paints;
  memo_.scrollToLine(50000);
  QTest::qWait(40);
  EXPECT_GT(bar.paints, moved);
}

TEST_F(EditTest, TabsStandWhereTheRangeSaysTheyDo) {
  QString line;
  for (int i = 0; i < 12; ++i) line += QStringLiteral("x\t");
  line += "END";
  memo_.setPlainText(line);
  memo_.setFocus();
  memo_.setTabChangesFocus(true);
  Press({{Qt::Key_End}});
  QScrollBar* h = memo_.horizontalScrollBar();
  EXPECT_EQ(h->value(), h->maximum());
  const int endX = XOf(memo_.endPos());
  // Twelve tabs each move on to a later stop, so the text after them starts beyond at least 11
  // stops.
  EXPECT_GE(endX, 11 * logfield::Layout::kTabStop);
  // The range reaches the line's end and no further than a caret beyond it.
  EXPECT_GE(h->maximum() + memo_.viewport()->width(), endX);
  // With 8 pixels to spare at most, the range has to be computed with the same tab stops as the
  // drawing.
  EXPECT_LE(h->maximum() + memo_.viewport()->width(), endX + 8);
  // What is drawn ends where the caret says the line ends.
  const QImage image = memo_.viewport()->grab().toImage();
  const QRect caret = memo_.cursorRect();
  const std::vector<int> ink = InkColumns(image, caret.top() + 1, caret.bottom() - 1);
  ASSERT_FALSE(ink.empty());
  EXPECT_NEAR(ink.back(), caret.left(), 2);
}

TEST_F(EditTest, ALineWiderThanTheTextEngineCanAddressScrollsToItsEnd) {
  // About 35.6 million pixels of "W": beyond the 26.6 fixed-point range.
  const qsizetype length = 3000000;
  memo_.setPlainText(QString(length, QChar('W')) + "!\nshort");
  memo_.setFocus();
  Press({{Qt::Key_End}});
  EXPECT_EQ(memo_.caret(), (Pos{0, length + 1}));
  EXPECT_TRUE(memo_.viewport()->rect().contains(memo_.cursorRect()));
  // A signed 32-bit 26.6 number ends just under 33,554,432 pixels, while this line is about 35.6
  // million wide; the offset must come out near that and not wrapped or cut off.
  EXPECT_GT(memo_.horizontalOffset(), 3.3e7);
  QScrollBar* h = memo_.horizontalScrollBar();
  EXPECT_EQ(h->value(), h->maximum());
  const QImage image = memo_.viewport()->grab().toImage();
  const QRect caret = memo_.cursorRect();
  const std::vector<int> ink = InkColumns(image, caret.top() + 1, caret.bottom() - 1);
  ASSERT_FALSE(ink.empty());
  // A row of "W" inks most columns; a caret alone in an empty view would give only a few.
  EXPECT_GT(ink.size(), memo_.viewport()->width() / 2u);  // the text is drawn
  EXPECT_NEAR(ink.back(), caret.left(), 2);
  const QRect w = memo_.rectOf({0, length - 3});
  // Hit testing must be exact out here too: one character is about 12 pixels in 35 million.
  EXPECT_EQ(memo_.posAt(QPoint(w.left() + 1, w.center().y())), (Pos{0, length - 3}));
  Press({{Qt::Key_Home}});
  EXPECT_EQ(h->value(), 0);
  EXPECT_TRUE(memo_.viewport()->rect().contains(memo_.cursorRect()));
}

}  // namespace

namespace {

TEST_F(EditTest, MoreLinesThanAnIntHoldsScrollPaintAndTakeTheCaret) {
  // Just past 2^31, so a line number kept in an int would overflow.
  const qsizetype count = (qsizetype{1} << 31) + 12345;
  memo_.clear();
  memo_.appendRepeated("Read 200B.", count);
  // The repeated lines each end with a break, which leaves one empty line after the last.
  ASSERT_EQ(memo_.lineCount(), count + 1);
  memo_.setFocus();
  QScrollBar* v = memo_.verticalScrollBar();
  // The number of inked columns, used to tell a painted text from a blank view.
  const auto drawn = [&] {
    const QImage image = memo_.viewport()->grab().toImage();
    return InkColumns(image, 0, image.height()).size();
  };

  Press({{Qt::Key_End, kCtrl}});
  EXPECT_EQ(memo_.caret(), (Pos{count, 0}));
  EXPECT_TRUE(memo_.viewport()->rect().contains(memo_.cursorRect()));
  EXPECT_EQ(v->value(), v->maximum());
  // The viewport is at most 120 pixels high, so fewer than 20 lines fit below the first visible
  // one.
  EXPECT_GT(memo_.firstVisibleLine(), count - 20);
  EXPECT_GT(drawn(), 20u);
  EXPECT_GT(Query(Qt::ImAbsolutePosition).toLongLong(), qlonglong{INT_MAX});

  Press({{Qt::Key_Up}, {Qt::Key_End}});
  // One up from the empty last line is a full one, and "Read 200B." ends at column 10.
  EXPECT_EQ(memo_.caret(), (Pos{count - 1, 10}));
  Press({{Qt::Key_PageUp}});
  EXPECT_LT(memo_.caret().line, count - 2);
  EXPECT_TRUE(memo_.viewport()->rect().contains(memo_.cursorRect()));

  // The bar maps a range it cannot hold: its middle is the log's middle.
  v->setValue(v->maximum() / 2);
  const qsizetype middle = memo_.firstVisibleLine();
  // The tolerance is a thousandth of the log, about 2.1 million lines, because one step of the bar
  // stands for many lines.
  EXPECT_NEAR(static_cast<double>(middle), count / 2.0, count / 1000.0);
  EXPECT_GT(drawn(), 20u);
  const QRect row = memo_.rectOf({middle + 1, 0});
  EXPECT_EQ(memo_.posAt(QPoint(row.left() + 20, row.center().y())).line, middle + 1);
  memo_.scrollToLine(middle + 1);
  // Scrolling to a line must be exact although the bar cannot express it: the first visible line
  // may not be read back from the bar's value.
  EXPECT_EQ(memo_.firstVisibleLine(), middle + 1);
  EXPECT_NEAR(v->value(), v->maximum() / 2, 1);  // one step of the bar is many lines

  memo_.setCaret({count - 1, 3});
  memo_.ensureCursorVisible();
  EXPECT_TRUE(memo_.viewport()->rect().contains(memo_.cursorRect()));
  Press({{Qt::Key_Home, kCtrl}});
  EXPECT_EQ(v->value(), 0);
  EXPECT_EQ(memo_.firstVisibleLine(), 0);
}

TEST_F(EditTest, SelectingAHugeLogCostsLittleAndACopyBeyondTheLimitIsRefused) {
  // "Reading…" is 8 units and a break, so the whole is 2.7 billion units, too much for a copy.
  const qsizetype count = 300'000'000;
  memo_.clear();
  memo_.appendRepeated("Reading\u2026", count);
  QGuiApplication::clipboard()->setText("kept");
  Press({{Qt::Key_A, kCtrl}});
  EXPECT_EQ(memo_.anchor(), (Pos{0, 0}));
  EXPECT_EQ(memo_.caret(), (Pos{count, 0}));
  Press({{Qt::Key_C, kCtrl}});
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
  Press({{Qt::Key_X, kCtrl}});
  // A cut that cannot copy must not delete either, or the text would be lost; both the lines and
  // the clipboard stay.
  EXPECT_EQ(memo_.lineCount(), count + 1);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
  // A selection within the limit copies.
  memo_.setCaret({count - 2, 0});
  memo_.setCaret({count, 0}, true);
  Press({{Qt::Key_C, kCtrl}});
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "Reading\u2026\nReading\u2026\n");
  // Deleting it all works and cannot be undone: the history keeps no gigabytes.
  Press({{Qt::Key_A, kCtrl}, {Qt::Key_Delete}});
  EXPECT_EQ(memo_.lineCount(), 1);
  EXPECT_FALSE(memo_.canUndo());
}

TEST_F(EditTest, ThePrimarySelectionIsReadOnlyWhenAsked) {
  memo_.setPlainText("alpha\nbeta\ngamma");
  auto* data = new logfield::SelectionData(&memo_, {0, 2}, {1, 2});
  // From here the clipboard deletes the object when other data replaces it, so data may only be
  // used until the next setMimeData.
  QGuiApplication::clipboard()->setMimeData(data);  // owns it
  EXPECT_EQ(data->text(), "pha\nbe");
  // Appended text does not change what was selected; a user's edit reads it first.
  memo_.appendAtEnd("\nlog");
  memo_.setCaret({0, 0});
  // Typed at the very start, this shifts the selected range; the text has to be fetched before the
  // edit goes in, or the check below would see other characters.
  memo_.insertText("X");
  EXPECT_EQ(data->text(), "pha\nbe");

  memo_.clear();
  // Lines of 11 units, one more than fit in the limit by whole division, so the selection is over
  // it by no more than a line.
  memo_.appendRepeated("0123456789", Edit::kCopyLimit / 11 + 1);
  auto* huge = new logfield::SelectionData(&memo_, {0, 0}, memo_.endPos());
  QGuiApplication::clipboard()->setMimeData(huge);
  // Too large a selection yields an empty text instead of a partial one.
  EXPECT_EQ(huge->text(), "");
  auto* small = new logfield::SelectionData(&memo_, {5, 0}, {6, 0});
  QGuiApplication::clipboard()->setMimeData(small);
  // The same huge text, but only one line selected: the limit applies to the selection, not to the
  // field.
  EXPECT_EQ(small->text(), "0123456789\n");
}

TEST_F(EditTest, TheHorizontalRangeFollowsTheWidestLineThatIsThere) {
  QScrollBar* h = memo_.horizontalScrollBar();
  memo_.setPlainText("short\n" + QString(2000, QChar('W')) + "\nshort");
  const int wide = h->maximum();
  EXPECT_GT(wide, 10000);
  memo_.setCaret({1, 0});
  memo_.setCaret({2, 0}, true);
  // The selection runs from the start of the wide line to the start of the next, so the break goes
  // with it and two short lines remain.
  memo_.removeSelectedText();
  memo_.ensureCursorVisible();
  // Both remaining lines fit the viewport, so the range must shrink to nothing rather than keep
  // the width of the removed line.
  EXPECT_EQ(h->maximum(), 0);
  memo_.undo();
  memo_.ensureCursorVisible();
  // The undone line must be measured as before, giving the very same maximum.
  EXPECT_EQ(h->maximum(), wide);
  memo_.appendAtEnd(QString(3000, QChar('W')));
  QTest::qWait(50);  // the next frame
  EXPECT_GT(h->maximum(), wide);
}

}  // namespace
