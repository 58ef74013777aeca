// The filter from the find bar: the field shows the lines the query
// matches (or those it does not) as its rows, numbered by their lines in
// the whole log; appends that match join them; copy reads the rows; edits
// are refused; Enter or a double-click goes back to the whole log on the
// chosen line.
#include <logfield/Edit.h>
#include <logfield/Tools.h>
#include <text/LineStore.h>
#include <tools/FindBar.h>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QToolButton>

#include <EventLoop.h>

namespace {

using logfield::Edit;
using logfield::FilterMode;
using logfield::FindBar;
using logfield::Pos;

// By LogLine's pattern 31 of these are error lines: 5, 102, 199 and so on up to 2915.
constexpr qsizetype kLines = 3000;

// The text follows from the number alone, so a row can be checked against the line it claims to
// be. The error test comes first: 5 is odd, yet it gives no "Read 40B." line.
QString LogLine(qsizetype i) {
  if (i % 97 == 5) return QStringLiteral("Error 1167 in AWU_GenericBulkIn at %1").arg(i);
  return i % 2 ? QStringLiteral("Read 40B. %1").arg(i) : QStringLiteral("Reading... %1").arg(i);
}

// A test filters with FilterBy, which waits for the pass to end, then compares with ExpectRows.
// Each test has its own field and bar, but the cases looped over inside one test share them.
class FilterInLogTest : public testing::Test {
 protected:
  void SetUp() override {
    logfield::AddTools(edit_);
    QString text;
    // The last line is ended as well, so the text has kLines + 1 lines, the last one empty. The
    // line counts below add one for it.
    for (qsizetype i = 0; i < kLines; ++i) text += LogLine(i) + u'\n';
    edit_.setPlainText(text);
    edit_.resize(380, 400);
    edit_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit_));
    edit_.setFocus();
  }

  // Null while the field has no bar, so FilterBy presses Ctrl+F before it uses this.
  FindBar* Bar() { return edit_.findChild<FindBar*>(); }
  QToolButton* Toggle() {
    for (auto* b : Bar()->findChildren<QToolButton*>()) {
      if (b->accessibleName() == QStringLiteral("Filter lines")) return b;
    }
    return nullptr;
  }

  // The query typed, the filter turned on in a mode, its pass done.
  void FilterBy(const QString& query, FilterMode mode, bool regex = false) {
    QTest::keyClick(&edit_, Qt::Key_F, Qt::ControlModifier);
    ASSERT_NE(Bar(), nullptr);
    // The bar may still hold the query of the case before, and the typed keys would be added to
    // it.
    Bar()->field()->clear();
    QTest::keyClicks(Bar()->field(), query);
    if (regex) QTest::keyClick(Bar()->field(), Qt::Key_X, Qt::AltModifier);
    ASSERT_NE(Toggle(), nullptr);
    const QString name =
        mode == FilterMode::HideMatching ? "Hide matching lines" : "Show only matching lines";
    for (QAction* a : Toggle()->menu()->actions()) {
      if (a->text() == name) a->trigger();
    }
    ASSERT_EQ(Bar()->filterMode(), mode);
    ASSERT_TRUE(ServeUntil([&] { return Done(); }));
  }

  // The end of the status decides: while lines are still being counted it reads "lines shown so
  // far, read-only", which does not pass.
  bool Done() {
    return edit_.isFiltered() && Bar()->status().endsWith(QStringLiteral("lines shown, read-only"));
  }

  // The rows against the lines that pass, by text and by line number.
  void ExpectRows(const std::function<bool(qsizetype)>& shown, qsizetype lines = kLines) {
    std::vector<qsizetype> expected;
    for (qsizetype i = 0; i < lines; ++i) {
      if (shown(i)) expected.push_back(i);
    }
    ASSERT_EQ(edit_.lineCount(), static_cast<qsizetype>(expected.size()) + 1);
    for (std::size_t r = 0; r < expected.size(); ++r) {
      const auto row = static_cast<qsizetype>(r);
      ASSERT_EQ(edit_.fullLine(row), expected[r]) << "row " << r;
      ASSERT_EQ(edit_.line(row), LogLine(expected[r])) << "row " << r;
    }
    EXPECT_EQ(edit_.line(edit_.lineCount() - 1), QString());
    // The count is written as the locale groups it, 2,969 in English when the errors are hidden.
    // The space after it keeps a status of 310 from passing for 31.
    EXPECT_TRUE(Bar()->status().startsWith(QLocale().toString(qsizetype(expected.size())) + " "))
        << Bar()->status().toStdString();
  }

  Edit edit_;
};

bool IsError(qsizetype i) {
  return i % 97 == 5;
}

TEST_F(FilterInLogTest, ShowsOrHidesTheMatchingLinesAsRows) {
  struct Case {
    const char* query;
    FilterMode mode;
    bool regex;
    std::function<bool(qsizetype)> shown;
  };
  // The predicates work from line numbers, not from the text. The expression has to pass over
  // error lines that end in 7, such as 587 (6 * 97 + 5), and the last case leaves just the empty
  // row.
  const Case cases[] = {
      {"error 1167", FilterMode::ShowMatching, false, IsError},
      {"error 1167", FilterMode::HideMatching, false, [](qsizetype i) { return !IsError(i); }},
      {"^Read 40B\\. [0-9]*7$", FilterMode::ShowMatching, true,
       [](qsizetype i) { return !IsError(i) && i % 2 == 1 && i % 10 == 7; }},
      {"no such line", FilterMode::ShowMatching, false, [](qsizetype) { return false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    FilterBy(QString::fromUtf8(c.query), c.mode, c.regex);
    ExpectRows(c.shown);
    // The strip beside the rows is there for their numbers.
    EXPECT_TRUE(edit_.isFiltered());
    QTest::keyClick(Bar()->field(), Qt::Key_Escape);  // closing the bar ends the filter
    EXPECT_FALSE(edit_.isFiltered());
    EXPECT_EQ(edit_.lineCount(), kLines + 1);
    // Alt+X flips the option rather than setting it, so a case that turned it on turns it off for
    // those after it.
    if (c.regex) QTest::keyClick(Bar()->field(), Qt::Key_X, Qt::AltModifier);
  }
}

TEST_F(FilterInLogTest, AppendedLinesThatMatchJoinTheRows) {
  FilterBy("Error", FilterMode::ShowMatching);
  qsizetype lines = kLines;
  for (int batch = 0; batch < 4; ++batch) {
    for (int i = 0; i < 150; ++i) edit_.appendAtEnd(LogLine(lines++) + u'\n');
    // Appends never reach the rows but through the filter.
    qsizetype errors = 0;
    for (qsizetype l = 0; l < lines; ++l) errors += IsError(l);
    ASSERT_TRUE(ServeUntil([&] { return edit_.lineCount() == errors + 1 && Done(); }))
        << edit_.lineCount() << " rows for " << errors << " errors; "
        << Bar()->status().toStdString();
    ExpectRows(IsError, lines);
  }
  // A line is judged once it is ended, whole.
  edit_.appendAtEnd(QStringLiteral("Error without "));
  edit_.appendAtEnd(QStringLiteral("its break yet\n"));
  qsizetype errors = 0;
  for (qsizetype l = 0; l < lines; ++l) errors += IsError(l);
  ASSERT_TRUE(ServeUntil([&] { return edit_.lineCount() == errors + 2 && Done(); }));
  EXPECT_EQ(edit_.line(errors), QStringLiteral("Error without its break yet"));
  EXPECT_EQ(edit_.fullLine(errors), lines);
}

TEST_F(FilterInLogTest, EnterOrADoubleClickLeavesTheFilterOnTheChosenLine) {
  for (const bool enter : {true, false}) {
    SCOPED_TRACE(enter ? "Enter" : "double-click");
    FilterBy("Error", FilterMode::ShowMatching);
    edit_.setFocus();
    const qsizetype row = 3;
    const qsizetype line = edit_.fullLine(row);
    ASSERT_EQ(line, 3 * 97 + 5);
    if (enter) {
      edit_.setCaret({row, 4});
      QTest::keyClick(&edit_, Qt::Key_Return);
    } else {
      // The click goes to a point of the viewport, so row 3 has to be in view before its rectangle
      // is asked for.
      edit_.scrollToLine(0);
      const QPoint at = edit_.rectOf({row, 2}).center();
      QTest::mouseDClick(edit_.viewport(), Qt::LeftButton, {}, at);
    }
    EXPECT_FALSE(edit_.isFiltered());
    EXPECT_EQ(Bar()->filterMode(), FilterMode::Off);
    EXPECT_EQ(edit_.lineCount(), kLines + 1);
    EXPECT_EQ(edit_.caret().line, line);
    const qsizetype top = edit_.firstVisibleLine();
    // The division rounds down, so a last line only partly in view does not count as shown.
    EXPECT_TRUE(line >= top && line < top + edit_.viewport()->height() / edit_.lineHeight());
    EXPECT_FALSE(edit_.isReadOnly());
  }
}

TEST_F(FilterInLogTest, CopyReadsTheRowsAndEditsAreRefused) {
  FilterBy("Error", FilterMode::ShowMatching);
  edit_.setFocus();
  edit_.setSelection({1, 6}, {3, 10});
  ASSERT_TRUE(edit_.copy());
  EXPECT_EQ(QApplication::clipboard()->text(), LogLine(1 * 97 + 5).mid(6) + u'\n' +
                                                   LogLine(2 * 97 + 5) + u'\n' +
                                                   LogLine(3 * 97 + 5).left(10));
  edit_.selectAll();
  QTest::keyClick(&edit_, Qt::Key_C, Qt::ControlModifier);
  const QString all = QApplication::clipboard()->text();
  EXPECT_EQ(all.count(u'\n'), edit_.lineCount() - 1);
  EXPECT_TRUE(all.startsWith(LogLine(5) + u'\n'));

  const QString before = edit_.lines().All();
  // Each attempt gets something to change: text to paste, a caret with characters on both sides
  // for Backspace and Delete, and further down a selection to cut. Without these the text would
  // stay the same even if edits were let through.
  QApplication::clipboard()->setText(QStringLiteral("pasted"));
  edit_.setCaret({2, 3});
  QTest::keyClicks(&edit_, "typed");
  QTest::keyClick(&edit_, Qt::Key_Backspace);
  QTest::keyClick(&edit_, Qt::Key_Delete);
  QTest::keyClick(&edit_, Qt::Key_V, Qt::ControlModifier);
  edit_.setSelection({1, 0}, {2, 5});
  QTest::keyClick(&edit_, Qt::Key_X, Qt::ControlModifier);
  edit_.insertText(QStringLiteral("inserted"));
  EXPECT_EQ(edit_.lines().All(), before);
  EXPECT_TRUE(edit_.isReadOnly());
  EXPECT_TRUE(Bar()->status().contains(QStringLiteral("read-only")));
  // A screen reader hears the count: the status bar's name.
  QAccessibleInterface* status = nullptr;
  for (QLabel* label : Bar()->findChildren<QLabel*>()) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(label);
    if (face && face->role() == QAccessible::StatusBar) status = face;
  }
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text(QAccessible::Name), Bar()->status());
}

}  // namespace
