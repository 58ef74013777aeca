// Every way into the field keeps a character whole, also where Qt's
// boundary finder splits one: after some Indic letters it reports a
// boundary at every unit of what follows.
#include <logfield/Edit.h>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <vector>

using logfield::Edit;
using logfield::LineBoundaries;
using logfield::LineStore;
using logfield::Pos;
using logfield::StoreLimits;

namespace {

// Lengths here are in UTF-16 units, as are the columns in the tables below: this letter has 1, the
// conjunct 3, the emoji 2, a flag 4, the family 8 and the thumb with its skin tone 4.
const QString kSsa = QStringLiteral("\u0937");               // a letter that upsets the finder
const QString kKssa = QStringLiteral("\u0915\u094D\u0937");  // a conjunct ending in it
const QString kGrin = QString::fromUtf8("\xF0\x9F\x98\x80");
const QString kFlagDe = QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");
const QString kFlagFr = QString::fromUtf8("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7");
// A single indicator of two units. It pairs with an indicator next to it, and so shifts the
// pairing of the flags behind it.
const QString kRegionalI = QString::fromUtf8("\xF0\x9F\x87\xAE");
const QString kFamily =
    QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
const QString kThumbsMedium = QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");

// False at both ends of the text, where there is no unit on one side to look at.
bool SplitsAPair(const QString& text, qsizetype column) {
  return column > 0 && column < text.size() && text[column - 1].isHighSurrogate() &&
         text[column].isLowSurrogate();
}

// Failures show the units themselves, since strings with marks, joiners or half characters can
// look alike or not print at all.
QString Hex(const QString& s) {
  QString out;
  for (QChar c : s) out += QString::number(c.unicode(), 16) + ' ';
  return out.trimmed();
}

// The stops are columns, and the last one is the text's length; the expected stops of Left,
// Backspace and Delete are derived from the same list.
struct ClusterCase {
  const char* name;
  QString text;
  std::vector<qsizetype> stops;  // where Right stops from the start
};

class ClusterTest : public testing::Test {
 public:
  void SetUp() override {
    memo_.resize(400, 120);
    memo_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&memo_));
  }
  void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(&memo_, key, modifiers);
  }
  Edit memo_;
};

const std::vector<ClusterCase>& Cases() {
  // Indicators pair from the start of their run. Two flags and one more stop at 4, 8 and 10, the
  // odd one alone. After an emoji, a single indicator and a flag stop at 2, 6 and 8: the single
  // one takes the flag's first half, and its second half is left over.
  static const std::vector<ClusterCase> cases = {
      {"conjunct then emoji", kKssa + kGrin, {3, 5}},
      {"letter then emoji", kSsa + kGrin, {1, 3}},
      {"conjunct then flag", kKssa + kFlagDe, {3, 7}},
      {"conjunct then odd indicators", kKssa + kFlagDe + kRegionalI, {3, 7, 9}},
      {"flags pair from the run's start", kFlagDe + kFlagFr + kRegionalI, {4, 8, 10}},
      {"letter then two flags", kSsa + kFlagDe + kFlagFr, {1, 5, 9}},
      {"indicators after an emoji pair from their run's start",
       kGrin + kRegionalI + kFlagDe,
       {2, 6, 8}},
      {"conjunct then family", kKssa + kFamily, {3, 11}},
      {"letter then modified emoji", kSsa + kThumbsMedium, {1, 5}},
      {"word then emoji then Latin",
       QStringLiteral("\u0928\u092E\u0938\u094D\u0924\u0947") + kGrin + "x",
       {1, 2, 6, 8, 9}},
      {"Thai letter then emoji", QStringLiteral("\u0E01") + kGrin, {1, 3}},
      {"Latin then emoji", "a" + kGrin + "b", {1, 3, 4}},
      {"base and mark", QStringLiteral("e\u0301x"), {2, 3}},
      {"joiner after a letter joins no emoji", QStringLiteral("a\u200D") + kGrin, {2, 4}},
      {"tab then mark", QStringLiteral("\t\u0301"), {1, 2}},
      {"lone surrogate", QStringLiteral("x") + QChar(0xD83D) + "y", {1, 2, 3}},
  };
  return cases;
}

TEST_F(ClusterTest, CaretKeysAndDeletionsStepByWholeClusters) {
  for (const ClusterCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    memo_.setPlainText(c.text);
    std::vector<qsizetype> right, left;
    // One press for each stop. The first counts from column 0, where setPlainText leaves the
    // caret.
    for (std::size_t i = 0; i < c.stops.size(); ++i) {
      Press(Qt::Key_Right);
      right.push_back(memo_.caret().column);
    }
    // Left visits the same stops backwards, without the last one, where the caret already is, and
    // ends at 0: {3, 7, 9} gives {7, 3, 0}.
    std::vector<qsizetype> expectedLeft(c.stops.rbegin() + 1, c.stops.rend());
    expectedLeft.push_back(0);
    for (std::size_t i = 0; i < c.stops.size(); ++i) {
      Press(Qt::Key_Left);
      left.push_back(memo_.caret().column);
    }
    EXPECT_EQ(right, c.stops);
    EXPECT_EQ(left, expectedLeft);

    // Backspace from the end takes the last cluster; Delete from the start
    // the first.
    memo_.setCaret(memo_.endPos());
    Press(Qt::Key_Backspace);
    // The last cluster starts at the stop before the last, or at 0 if there is only one. For {3,
    // 5} Backspace must leave the first three units.
    const qsizetype last = c.stops.size() > 1 ? c.stops[c.stops.size() - 2] : 0;
    EXPECT_EQ(Hex(memo_.toPlainText()), Hex(c.text.left(last)));
    // Brings the whole text back for the Delete that follows.
    memo_.undo();
    memo_.setCaret({});
    Press(Qt::Key_Delete);
    EXPECT_EQ(Hex(memo_.toPlainText()), Hex(c.text.mid(c.stops.front())));
    // Shift+Right selects the same clusters.
    memo_.setPlainText(c.text);
    Press(Qt::Key_Right, Qt::ShiftModifier);
    EXPECT_EQ(memo_.selectedText(), c.text.left(c.stops.front()));
  }
}

TEST_F(ClusterTest, AClusterStaysWholeWhereQtsTextLayoutKeepsItWholeOnItsOwn) {
  // Each cluster checked here is one step for Qt's finder and text layout
  // when nothing upsets them; after the Indic letter the field keeps it so.
  for (const QString& cluster : {kGrin, kFlagDe, kFamily, kThumbsMedium}) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, cluster);
    // Precondition of the case, hence ASSERT: if Qt itself parts the cluster, the check of the
    // field below would say nothing.
    ASSERT_EQ(finder.toNextBoundary(), cluster.size()) << Hex(cluster).toStdString();
    QTextLayout layout(cluster);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    ASSERT_EQ(layout.nextCursorPosition(0), cluster.size()) << Hex(cluster).toStdString();
    memo_.setPlainText(kSsa + cluster);
    // Right behind the one-unit letter, so that the next stop is the cluster's end.
    memo_.setCaret({0, 1});
    Press(Qt::Key_Right);
    EXPECT_EQ(memo_.caret().column, 1 + cluster.size()) << Hex(cluster).toStdString();
  }
}

TEST_F(ClusterTest, WordsAndDoubleClicksEndAtClusters) {
  memo_.setPlainText(kKssa + kFlagDe + " ab " + kSsa + kGrin);
  const QString text = memo_.toPlainText();
  // Takes the columns in the middle of a cluster too: wherever a word motion starts, it must not
  // end between two surrogates.
  for (qsizetype column = 0; column < text.size(); ++column) {
    memo_.setCaret({0, column});
    Press(Qt::Key_Right, Qt::ControlModifier);
    EXPECT_FALSE(SplitsAPair(text, memo_.caret().column)) << column;
    memo_.setCaret({0, column});
    Press(Qt::Key_Left, Qt::ControlModifier);
    EXPECT_FALSE(SplitsAPair(text, memo_.caret().column)) << column;
  }
  // Across the line pixel by pixel: clicks and double-clicks.
  const int right = memo_.rectOf({0, text.size()}).right() + 2;
  for (int x = 0; x < right; ++x) {
    const QPoint at(x, memo_.rectOf({0, 0}).center().y());
    const Pos pos = memo_.posAt(at);
    ASSERT_FALSE(SplitsAPair(text, pos.column)) << "x " << x;
    // Built by hand and sent to the viewport, as the double-click must hit this exact pixel.
    QMouseEvent e(QEvent::MouseButtonDblClick, at, memo_.viewport()->mapToGlobal(at),
                  Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(memo_.viewport(), &e);
    EXPECT_FALSE(SplitsAPair(text, memo_.caret().column)) << "x " << x;
    EXPECT_FALSE(SplitsAPair(text, memo_.anchor().column)) << "x " << x;
    // Lets go of the button, so that the next pixel does not start with it still held.
    QMouseEvent release(QEvent::MouseButtonRelease, at, memo_.viewport()->mapToGlobal(at),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(memo_.viewport(), &release);
  }
}

TEST_F(ClusterTest, AnInputMethodNeitherReplacesNorSeesHalfACharacter) {
  // A replacement of the last unit takes the whole emoji.
  memo_.setPlainText(kKssa + kGrin);
  memo_.setCaret(memo_.endPos());
  QInputMethodEvent e;
  // One unit back from the end is only the low half of the emoji.
  e.setCommitString(QString(), -1, 1);
  QApplication::sendEvent(&memo_, &e);
  EXPECT_EQ(Hex(memo_.toPlainText()), Hex(kKssa));
  // A range ending inside a flag that Qt's finder pairs wrongly (after an
  // emoji) ends where the flag does.
  memo_.setPlainText(kGrin + kRegionalI + kFlagDe);
  memo_.setCaret({0, 2});
  QInputMethodEvent across;
  // From column 0 five units on is column 5, in the middle of the pair at 2 to 6 that the single
  // indicator forms with the flag's first half. The range grows to 6 and leaves the last two
  // units.
  across.setCommitString(QString(), -2, 5);
  QApplication::sendEvent(&memo_, &across);
  EXPECT_EQ(Hex(memo_.toPlainText()), Hex(kFlagDe.right(2)));

  // A window whose far edge would fall inside a pair ends before it.
  memo_.setPlainText(kKssa + kGrin + QString(1024, 'a') + kGrin + "b");
  // The emojis are at 3 and 1029, with 1024 letters between them. From here 1024 units back is
  // column 4, inside the first emoji, and the window is expected to hold that emoji whole.
  memo_.setCaret({0, 1028});
  // Asked through QWidget, where the function is public whatever access the field gives it.
  const auto query = [this](Qt::InputMethodQuery q) {
    return static_cast<QWidget&>(memo_).inputMethodQuery(q);
  };
  const QString window = query(Qt::ImSurroundingText).toString();
  EXPECT_EQ(window.left(2), kGrin);
  EXPECT_EQ(window.mid(query(Qt::ImCursorPosition).toInt()), QString(1, 'a') + kGrin + "b");
  // 1024 units on from 6 is 1030, between the halves of the second emoji. The text must end at
  // 1029, which leaves 1023 letters.
  memo_.setCaret({0, 6});
  const QString ahead = query(Qt::ImTextAfterCursor).toString();
  EXPECT_EQ(ahead, QString(1023, 'a')) << "ends before the emoji that straddles its edge";
}

TEST_F(ClusterTest, AssistiveToolsReadAndPlaceByWholeCharacters) {
  memo_.setPlainText(kKssa + kGrin + "\n" + kSsa + kFlagDe);
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&memo_);
  ASSERT_NE(face, nullptr);
  QAccessibleTextInterface* text = face->textInterface();
  ASSERT_NE(text, nullptr);
  // Units, not clusters: 3 + 2 for the first line, 1 for the break, 1 + 4 for the second.
  EXPECT_EQ(text->characterCount(), 11);
  int start = 0, end = 0;
  // Offsets inside a cluster must read the whole of it and report its start: 4 reads the emoji
  // from 3, 9 and 10 the flag from 7.
  struct {
    int offset;
    QString expected;
    int start;
  } reads[] = {{3, kGrin, 3}, {4, kGrin, 3}, {7, kFlagDe, 7}, {9, kFlagDe, 7}, {10, kFlagDe, 7}};
  for (const auto& r : reads) {
    EXPECT_EQ(Hex(text->textAtOffset(r.offset, QAccessible::CharBoundary, &start, &end)),
              Hex(r.expected))
        << r.offset;
    EXPECT_EQ(start, r.start) << r.offset;
  }
  // Hex "a" is the line break behind the emoji; below, 937 is the letter before the flag.
  EXPECT_EQ(Hex(text->textAfterOffset(3, QAccessible::CharBoundary, &start, &end)), "a");
  EXPECT_EQ(Hex(text->textBeforeOffset(7, QAccessible::CharBoundary, &start, &end)), "937");

  text->setCursorPosition(4);
  EXPECT_EQ(memo_.caret(), (Pos{0, 3}));
  text->setSelection(0, 8, 4);
  EXPECT_EQ(memo_.anchor(), (Pos{1, 1}));
  EXPECT_EQ(memo_.caret(), (Pos{0, 3}));
  // Both ends go back to a cluster's start: 4 to 3, which takes in the emoji, and 9 to 7, which
  // leaves out the flag.
  EXPECT_EQ(Hex(text->text(4, 9)), Hex(kGrin + "\n" + kSsa));

  QAccessibleEditableTextInterface* edit = face->editableTextInterface();
  ASSERT_NE(edit, nullptr);
  // Names only the second half of the emoji; the whole of it goes.
  edit->deleteText(4, 5);
  EXPECT_EQ(Hex(memo_.toPlainText()), Hex(kKssa + "\n" + kSsa + kFlagDe));
}

}  // namespace
