// The memo when memory runs out: the storage throws std::bad_alloc and
// leaves its text as it was; the memo's caret, selection, undo history and
// view must stay as they were too, and the memo must go on working.
//
// Large allocations fail on request here, through this program's own
// operator new; small ones, as Qt's own bookkeeping makes, never do.
#include <logfield/Edit.h>

#include <FailingNew.h>
#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include <atomic>
#include <new>

using logfield::Edit;
using logfield::Pos;

namespace {

std::atomic<bool> failLarge{false};
constexpr std::size_t kLarge = 256 * 1024;

}  // namespace

bool AllocationFails(std::size_t size) {
  return size >= kLarge && failLarge.load();
}

namespace {

struct State {
  QString text;
  Pos caret, anchor;
  bool canUndo, canRedo;
  qsizetype top;

  explicit State(const Edit& m)
      : text(m.toPlainText()),
        caret(m.caret()),
        anchor(m.anchor()),
        canUndo(m.canUndo()),
        canRedo(m.canRedo()),
        top(m.firstVisibleLine()) {}
  bool operator==(const State&) const = default;
};

class EditOutOfMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    memo_.resize(300, 120);
    memo_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&memo_));
    for (int i = 0; i < 40; ++i) memo_.appendAtEnd(QString("line %1\n").arg(i));
    memo_.setCaret({3, 2});
    memo_.insertText("typed");
    memo_.setCaret({5, 1});
    memo_.setCaret({6, 3}, true);
    QTest::qWait(50);
  }
  // Runs edit with large allocations failing; it must throw and change nothing.
  void ExpectNothingChanges(const char* name, const std::function<void()>& edit) {
    const State before(memo_);
    failLarge = true;
    EXPECT_THROW(edit(), std::bad_alloc) << name;
    failLarge = false;
    EXPECT_TRUE(State(memo_) == before) << name;
    QTest::qWait(50);  // a frame: nothing moves after the fact either
    EXPECT_TRUE(State(memo_) == before) << name;
  }
  Edit memo_;
  const QString big_ = QString(1 << 20, QChar('x'));
};

TEST_F(EditOutOfMemoryTest, AFailedEditChangesNothingAndTheMemoGoesOn) {
  ExpectNothingChanges("an append", [&] { memo_.appendAtEnd(big_ + "\n"); });
  ExpectNothingChanges("typing over the selection", [&] { memo_.insertText(big_); });
  ExpectNothingChanges("an edit elsewhere", [&] { memo_.replace({0, 0}, {0, 0}, big_); });

  // The memo goes on: the user's earlier step still undoes, appends land.
  memo_.undo();
  EXPECT_EQ(memo_.line(3), "line 3");
  memo_.appendAtEnd("after\n");
  EXPECT_EQ(memo_.line(memo_.lineCount() - 2), "after");
  EXPECT_EQ(memo_.caret(), memo_.endPos());
  QTest::qWait(50);
  EXPECT_TRUE(memo_.viewport()->rect().contains(memo_.cursorRect()));
  EXPECT_FALSE(memo_.viewport()->grab().toImage().isNull());
}

}  // namespace
