// What tools built on the field hang off it by: a bottom panel the field
// lays out, a paint over its lines, a section of its context menu, and a
// selection set as the user's. The field knows nothing of the tools.
#include <logfield/Edit.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QTest>

#include <memory>
#include <vector>

namespace {

using logfield::Edit;
using logfield::Pos;

class EditSeamTest : public testing::Test {
 protected:
  void SetUp() override {
    QString text;
    for (int i = 0; i < 100; ++i) text += QStringLiteral("line %1\n").arg(i);
    edit_.setPlainText(text);
    edit_.resize(400, 300);
    edit_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit_));
  }

  Edit edit_;
};

TEST_F(EditSeamTest, APanelTakesRoomUnderTheTextOnlyWhileShown) {
  const QRect text = edit_.viewport()->geometry();
  auto* panel = new QLabel(QStringLiteral("a tool's bar"));
  panel->setMinimumHeight(40);
  panel->hide();
  edit_.setBottomPanel(panel);
  EXPECT_EQ(panel->parentWidget(), &edit_);
  EXPECT_EQ(edit_.viewport()->geometry(), text);

  panel->show();
  QTest::qWait(0);  // the field hears of the show
  const QRect shorter = edit_.viewport()->geometry();
  EXPECT_EQ(shorter.height(), text.height() - panel->height());
  // The horizontal scroll bar stays with the text, the panel goes below it
  // and ends with the frame's contents; the vertical bar ends with the text.
  const QRect horizontal = edit_.horizontalScrollBar()->parentWidget()->geometry();
  EXPECT_EQ(horizontal.top(), shorter.bottom() + 1);
  EXPECT_EQ(panel->geometry().top(), horizontal.bottom() + 1);
  EXPECT_EQ(panel->geometry().bottom(), edit_.contentsRect().bottom());
  EXPECT_EQ(edit_.verticalScrollBar()->parentWidget()->geometry().bottom(), shorter.bottom());

  edit_.resize(500, 260);  // laid out again with the field
  EXPECT_EQ(panel->geometry().bottom(), edit_.contentsRect().bottom());
  EXPECT_EQ(panel->width(), edit_.contentsRect().width());

  panel->hide();
  QTest::qWait(0);
  EXPECT_EQ(edit_.viewport()->height(),
            edit_.contentsRect().height() - edit_.horizontalScrollBar()->parentWidget()->height());
  // Another panel takes the place of the first, which goes.
  QPointer<QLabel> first(panel);
  edit_.setBottomPanel(new QLabel(QStringLiteral("another")));
  EXPECT_TRUE(first.isNull());
}

// What the panel runs may read the text to its end: the field deletes it
// before the text goes.
TEST(EditSeam, ThePanelGoesBeforeTheText) {
  qsizetype linesSeen = -1;
  {
    Edit edit;
    edit.setPlainText(QStringLiteral("a\nb\nc"));
    auto* panel = new QWidget;
    edit.setBottomPanel(panel);
    QObject::connect(panel, &QObject::destroyed, [&] { linesSeen = edit.lineCount(); });
  }
  EXPECT_EQ(linesSeen, 3);
}

TEST_F(EditSeamTest, ThePaintOverTheLinesIsToldWhichLinesAreVisible) {
  std::vector<std::pair<qsizetype, qsizetype>> asked;
  edit_.OnPaintLines = [&](QPainter& painter, qsizetype first, qsizetype last) {
    asked.emplace_back(first, last);
    painter.fillRect(edit_.rectOf({first + 1, 0}).adjusted(0, 0, 20, 0), Qt::red);
  };
  edit_.scrollToLine(40);
  const QImage shot = edit_.viewport()->grab().toImage();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().first, 40);
  EXPECT_GE(asked.back().second, 40 + edit_.viewport()->height() / edit_.lineHeight());
  const QRect painted = edit_.rectOf({41, 0});
  EXPECT_EQ(shot.pixelColor(painted.left() + 2, painted.center().y()), QColor(Qt::red));
  edit_.OnPaintLines = nullptr;
}

TEST_F(EditSeamTest, MenuSectionsFollowTheFieldsOwnEntriesInTheOrderAdded) {
  int made = 0;
  edit_.addContextMenuSection([&](QMenu& menu) {
    ++made;
    menu.addAction(QStringLiteral("First tool"));
  });
  edit_.addContextMenuSection(
      [](QMenu& menu) { menu.addAction(QStringLiteral("Second tool"))->setEnabled(false); });
  for (int round = 1; round <= 2; ++round) {
    std::unique_ptr<QMenu> menu(edit_.createStandardContextMenu());
    const QList<QAction*> actions = menu->actions();
    ASSERT_GE(actions.size(), 8);
    const auto at = [&](int fromEnd) { return actions[actions.size() - fromEnd]; };
    // The field's own entries, then its own section, then the others'.
    EXPECT_EQ(at(8)->text(), QStringLiteral("Times from Here"));
    EXPECT_TRUE(at(7)->isSeparator());
    EXPECT_EQ(at(6)->text(), QStringLiteral("Follow New Lines"));
    EXPECT_EQ(at(5)->text(), QStringLiteral("Read New Lines Aloud"));
    EXPECT_TRUE(at(4)->isSeparator());
    EXPECT_EQ(at(3)->text(), QStringLiteral("First tool"));
    EXPECT_TRUE(at(2)->isSeparator());
    EXPECT_EQ(at(1)->text(), QStringLiteral("Second tool"));
    EXPECT_FALSE(at(1)->isEnabled());
    EXPECT_EQ(made, round);  // filled anew for each menu
  }
}

TEST_F(EditSeamTest, ASelectionSetFromOutsideIsTheUsersAndClamped) {
  edit_.setSelection({20, 2}, {20, 6});
  EXPECT_EQ(edit_.anchor(), (Pos{20, 2}));
  EXPECT_EQ(edit_.caret(), (Pos{20, 6}));
  EXPECT_EQ(edit_.selectedText(), QStringLiteral("ne 2"));
  // Backward, and past the text's end: both ends clamped.
  edit_.setSelection({500, 9}, {99, 100});
  EXPECT_EQ(edit_.anchor(), edit_.endPos());
  EXPECT_EQ(edit_.caret(), (Pos{99, 7}));
  EXPECT_EQ(edit_.selectedText(), QStringLiteral("\n"));
}

}  // namespace
