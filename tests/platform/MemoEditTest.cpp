/*
 * Drives a shown memo field through synthetic keys, mouse events and the clipboard, then compares
 * its text, caret, selection, scroll bars, menu and accessible state with what is expected. The
 * fixture builds a new field for each test, but the tables inside a test reuse it, so a case has
 * to set the text and any other state it depends on before it acts. Positions are a line and a
 * column, both from 0, with columns counted in UTF-16 units. The clipboard belongs to the whole
 * process and outlives a single test.
 */
#include <vcl/MemoEdit.h>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QMenu>
#include <QScrollBar>
#include <QTest>

#include <memory>
#include <ostream>
#include <vector>

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of its argument and not move into the unnamed one below. Failures then show readable text.
void PrintTo(const QString& s, std::ostream* out) {
  *out << '"' << s.toStdString() << '"';
}

void PrintTo(const MemoPos& p, std::ostream* out) {
  *out << "(" << p.line << ", " << p.column << ")";
}

namespace {

struct Key {
  Qt::Key key;
  Qt::KeyboardModifiers modifiers = Qt::NoModifier;
};

constexpr Qt::KeyboardModifiers kShift = Qt::ShiftModifier;
constexpr Qt::KeyboardModifiers kCtrl = Qt::ControlModifier;
constexpr Qt::KeyboardModifiers kCtrlShift = Qt::ControlModifier | Qt::ShiftModifier;

// One row of the keyboard table: the text and caret to start from, the keys in order, and the
// state after the last of them. An empty expectedSelection means that nothing may be left
// selected.
struct KeyCase {
  const char* name;
  QString text;
  MemoPos caret;
  std::vector<Key> keys;
  QString expectedText;
  MemoPos expectedCaret;
  QString expectedSelection;
};

class MemoEditTest : public testing::Test {
 protected:
  // The checks compare cursor and viewport rectangles, so the field needs a real size and a
  // finished layout first. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    memo_.resize(300, 120);
    memo_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&memo_));
  }
  void Press(const std::vector<Key>& keys) {
    for (const Key& k : keys) QTest::keyClick(&memo_, k.key, k.modifiers);
  }
  // The middle of a character's cell on a line.
  QPoint At(qsizetype line, qsizetype column) {
    // The caret is borrowed to find the place: it goes to the wanted position, its rectangle is
    // read, and it is put back. This moves the caret for a moment, so it must not happen in the
    // middle of a drag.
    const MemoPos keep = memo_.caret();
    memo_.setCaret({line, column});
    const QRect r = memo_.cursorRect();
    memo_.setCaret(keep);
    // One pixel right of the caret's edge and half way down the line: nearer to this column than
    // to the next, so that a click lands on the column asked for.
    return QPoint(r.left() + 1, r.center().y());
  }
  MemoEdit memo_;
};

TEST_F(MemoEditTest, KeysEditAndMoveAsInATextField) {
  // "down keeps its column" starts at column 5, is held to column 1 by the short line "x", and
  // returns to column 5 on the third line: the wanted column outlives the clamped one. In the
  // surrogate cases the emoji takes two units, so Backspace goes from column 3 to 1 and Right from
  // 0 to 2.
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
      {"tab is not typed", "ab", {0, 1}, {{Qt::Key_Tab}}, "ab", {0, 1}, ""},
      {"ctrl+letter is not typed", "ab", {0, 1}, {{Qt::Key_B, kCtrl}}, "ab", {0, 1}, ""},
  };
  // With this set, Tab is a focus key and leaves the text alone, which the "tab is not typed" row
  // relies on.
  memo_.setTabChangesFocus(true);
  for (const KeyCase& c : cases) {
    memo_.setPlainText(c.text);
    // Comes after the text, since the position refers to lines of the new text and not to those of
    // the case before.
    memo_.setCaret(c.caret);
    Press(c.keys);
    EXPECT_EQ(memo_.toPlainText(), c.expectedText) << c.name;
    EXPECT_EQ(memo_.caret(), c.expectedCaret) << c.name;
    EXPECT_EQ(memo_.selectedText(), c.expectedSelection) << c.name;
    // Wherever the keys took the caret, the view must have scrolled to show all of it.
    EXPECT_TRUE(memo_.viewport()->rect().contains(memo_.cursorRect())) << c.name;
  }
}

TEST_F(MemoEditTest, PageDownAndUpMoveByAScreenAndBack) {
  // The trailing break makes 101 lines, the last one empty, so the lowest line a caret can reach
  // is 100.
  QString text;
  for (int i = 0; i < 100; ++i) text += QString("line %1\n").arg(i);
  memo_.setPlainText(text);
  Press({{Qt::Key_PageDown}});
  // The page size depends on the font and the window, so it is learned from the first key press
  // and the later steps are checked against it. The bounds make sure that the caret moved more
  // than one line and did not run into the end.
  const qsizetype page = memo_.caret().line;
  EXPECT_GT(page, 1);
  EXPECT_LT(page, 100);
  EXPECT_TRUE(memo_.viewport()->rect().contains(memo_.cursorRect()));
  Press({{Qt::Key_PageDown, kShift}});
  EXPECT_EQ(memo_.caret().line, 2 * page);
  EXPECT_EQ(memo_.anchor().line, page);
  // Two pages up undo the two pages down: from 2 * page to page, then to 0. A page up that moved
  // by another amount than a page down would miss the start.
  Press({{Qt::Key_PageUp}, {Qt::Key_PageUp}});
  EXPECT_EQ(memo_.caret(), (MemoPos{0, 0}));
  EXPECT_EQ(memo_.verticalScrollBar()->value(), 0);
}

TEST_F(MemoEditTest, CopyCutAndPasteGoThroughTheClipboard) {
  struct Case {
    const char* name;
    std::vector<Key> keys;
    QString expectedText;
    QString expectedClipboard;
  };
  // The caret starts after the "a", so Shift+Down selects "b\nc", up to column 1 of the next line.
  // Cutting that joins what is left, "a" and "d", into "ad".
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
    // A known old text keeps a copy that did nothing from passing on what an earlier case left in
    // the clipboard.
    QGuiApplication::clipboard()->setText("old");
    memo_.setPlainText("ab\ncd\nef");
    memo_.setCaret({0, 1});
    Press(c.keys);
    EXPECT_EQ(memo_.toPlainText(), c.expectedText) << c.name;
    EXPECT_EQ(QGuiApplication::clipboard()->text(), c.expectedClipboard) << c.name;
  }
}

TEST_F(MemoEditTest, PastedBreaksOfAnyKindBecomeLines) {
  memo_.setPlainText("[]");
  memo_.setCaret({0, 1});
  QGuiApplication::clipboard()->setText("x\r\ny\rz");
  memo_.paste();
  EXPECT_EQ(memo_.toPlainText(), "[x\ny\nz]");
  EXPECT_EQ(memo_.caret(), (MemoPos{2, 1}));
}

TEST_F(MemoEditTest, TheMouseSetsTheCaretAndSelects) {
  memo_.setPlainText("alpha beta\ngamma delta\n");
  QTest::mouseClick(memo_.viewport(), Qt::LeftButton, Qt::NoModifier, At(1, 2));
  EXPECT_EQ(memo_.caret(), (MemoPos{1, 2}));
  EXPECT_FALSE(memo_.hasSelection());

  // The selection grows from the caret of the click before, (1, 2), back to (0, 3). This works
  // because At puts the caret back before the click is sent.
  QTest::mouseClick(memo_.viewport(), Qt::LeftButton, Qt::ShiftModifier, At(0, 3));
  EXPECT_EQ(memo_.selectedText(), "ha beta\nga");

  // Both points are taken before the button goes down, because At moves the caret and would
  // disturb the drag.
  const QPoint from = At(0, 1), to = At(1, 4);
  QTest::mousePress(memo_.viewport(), Qt::LeftButton, Qt::NoModifier, from);
  QTest::mouseMove(memo_.viewport(), to);
  QTest::mouseRelease(memo_.viewport(), Qt::LeftButton, Qt::NoModifier, to);
  EXPECT_EQ(memo_.selectedText(), "lpha beta\ngamm");

  // Column 8 lies inside "delta", which starts at column 6, so the double click has to find the
  // word's bounds on both sides.
  const QPoint word = At(1, 8);
  QTest::mouseDClick(memo_.viewport(), Qt::LeftButton, Qt::NoModifier, word);
  EXPECT_EQ(memo_.selectedText(), "delta");
}

TEST_F(MemoEditTest, ALongLineIsReachedByTheHorizontalScrollBar) {
  const QString longLine(3000, QChar('W'));
  memo_.setPlainText("short\n" + longLine + "\nshort");
  QScrollBar* h = memo_.horizontalScrollBar();
  const int width = QFontMetrics(memo_.font()).horizontalAdvance(longLine);
  // The bar's maximum is the furthest left edge, so adding the visible width gives the extent that
  // can be reached. It must cover the whole line.
  EXPECT_GE(h->maximum() + memo_.viewport()->width(), width);
  memo_.setCaret({1, longLine.size()});
  memo_.ensureCursorVisible();
  EXPECT_TRUE(memo_.viewport()->rect().contains(memo_.cursorRect()));
  EXPECT_LE(h->value(), h->maximum());
  // With the caret at the line's end, the left edge can be at most about one viewport width before
  // it. The bound allows two, to leave room for margins.
  EXPECT_GT(h->value(), width - 2 * memo_.viewport()->width());
  EXPECT_EQ(memo_.lineWrapMode(), MemoEdit::NoWrap);
  EXPECT_EQ(memo_.lineCount(), 3);
}

TEST_F(MemoEditTest, TheViewFollowsTheFont) {
  const QString longLine(500, QChar('m'));
  memo_.setPlainText(longLine);
  // The sizes grow, so a width kept from the size before would fall short of the first bound. The
  // second one allows less than three average characters of slack past the line's end.
  for (int pixels : {10, 16, 24}) {
    QFont font("DejaVu Sans");
    font.setPixelSize(pixels);
    memo_.setFont(font);
    const QFontMetrics metrics(font);
    EXPECT_EQ(memo_.lineHeight(), metrics.lineSpacing()) << pixels;
    EXPECT_GE(memo_.horizontalScrollBar()->maximum() + memo_.viewport()->width(),
              metrics.horizontalAdvance(longLine))
        << pixels;
    EXPECT_LT(memo_.horizontalScrollBar()->maximum() + memo_.viewport()->width(),
              metrics.horizontalAdvance(longLine) + 3 * metrics.averageCharWidth())
        << pixels;
  }
}

TEST_F(MemoEditTest, TheContextMenuOffersWhatApplies) {
  struct Case {
    const char* name;
    QString text;
    bool select;
    bool readOnly;
    QString clipboard;
    QStringList enabled;
  };
  // The lists are compared in menu order, so moving an action fails the test as much as enabling
  // the wrong one. Copy needs only a selection; Cut and Delete also need a field that can be
  // edited.
  const Case cases[] = {
      {"a selection", "ab", true, false, "x", {"Cu&t", "&Copy", "&Paste", "Delete", "Select All"}},
      {"no selection", "ab", false, false, "x", {"&Paste", "Select All"}},
      {"an empty clipboard", "ab", false, false, "", {"Select All"}},
      {"read-only", "ab", true, true, "x", {"&Copy", "Select All"}},
      {"an empty field", "", false, false, "", {}},
  };
  for (const Case& c : cases) {
    memo_.setReadOnly(c.readOnly);
    memo_.setPlainText(c.text);
    if (c.select) memo_.selectAll();
    QGuiApplication::clipboard()->setText(c.clipboard);
    std::unique_ptr<QMenu> menu(memo_.createStandardContextMenu());
    QStringList enabled;
    for (QAction* action : menu->actions()) {
      // Separators are actions too and would otherwise put their text in the list.
      if (!action->isSeparator() && action->isEnabled()) enabled << action->text();
    }
    EXPECT_EQ(enabled, c.enabled) << c.name;
  }
  memo_.setReadOnly(false);
  memo_.setPlainText("ab\ncd");
  std::unique_ptr<QMenu> menu(memo_.createStandardContextMenu());
  // Relies on Select All being the last action in the menu.
  menu->actions().last()->trigger();
  EXPECT_EQ(memo_.selectedText(), "ab\ncd");
}

TEST_F(MemoEditTest, AssistiveToolsSeeAnEditableMultiLineText) {
  memo_.setPlainText("first\nsecond");
  memo_.setCaret({1, 2});
  // Qt's accessibility cache owns the interface, so it is not deleted here. It is used again after
  // setReadOnly, and its state must follow the field.
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&memo_);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->role(), QAccessible::EditableText);
  EXPECT_TRUE(face->state().multiLine);
  EXPECT_TRUE(face->state().editable);
  EXPECT_EQ(face->text(QAccessible::Value), "second");
  memo_.setReadOnly(true);
  EXPECT_TRUE(face->state().readOnly);
  memo_.setReadOnly(false);
}

TEST_F(MemoEditTest, TabMovesTheFocusOnOrIsTypedAsAsked) {
  // Focus can only move on if there is another widget to take it, hence a window with two
  // children. The window owns both and deletes them.
  QWidget window;
  auto* memo = new MemoEdit(&window);
  auto* next = new QWidget(&window);
  next->setFocusPolicy(Qt::StrongFocus);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  for (bool changesFocus : {true, false}) {
    memo->setTabChangesFocus(changesFocus);
    memo->clear();
    // The first pass leaves the focus on the other widget, so it is taken back before the next
    // Tab.
    memo->setFocus();
    QTest::keyClick(memo, Qt::Key_Tab);
    EXPECT_EQ(memo->toPlainText(), changesFocus ? "" : "\t") << changesFocus;
    EXPECT_EQ(QApplication::focusWidget() == next, changesFocus) << changesFocus;
  }
}

TEST_F(MemoEditTest, AReadOnlyFieldTakesNoEditsButCopies) {
  memo_.setPlainText("ab");
  memo_.setReadOnly(true);
  memo_.setCaret({0, 1});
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
