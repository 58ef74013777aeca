/*
 * Drives a find bar alone in a plain window, with no log and no search behind it. The tests press
 * its keys and count the signals it sends, then play the search's part themselves: searchStarted
 * first, then progress, counts or an outcome. What the bar shows is checked apart from what a
 * screen reader is told, since a running count changes the first and not the second.
 */
#include <tools/FindBar.h>
#include <view/Accessible.h>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

namespace {

using logfield::FindBar;

class FindBarTest : public testing::Test {
 protected:
  void SetUp() override {
    window_.resize(600, 80);
    // The window owns the bar as its parent, so the fixture never deletes it.
    bar_ = new FindBar(&window_);
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    // Opened once the window is on screen, as the key test starts from a query field that has the
    // focus.
    bar_->open();
  }

  // An option's toggle, by the name a screen reader gives it.
  QToolButton* Option(const QString& name) const {
    for (auto* button : bar_->findChildren<QToolButton*>()) {
      if (button->accessibleName() == name) return button;
    }
    // An ASSERT needs a void function, so a missing option is recorded as a failure here and null
    // is returned.
    ADD_FAILURE() << "no option " << name.toStdString();
    return nullptr;
  }

  QWidget window_;
  FindBar* bar_ = nullptr;
};

TEST_F(FindBarTest, KeysAskForNextAndPreviousAndEscCloses) {
  // The spies count from here on, so what opening the bar in SetUp sent is left out.
  QSignalSpy next(bar_, &FindBar::next), previous(bar_, &FindBar::previous),
      closed(bar_, &FindBar::closed), changed(bar_, &FindBar::queryChanged);
  QLineEdit* field = bar_->field();
  ASSERT_TRUE(field->hasFocus());
  QTest::keyClicks(field, "Error");
  EXPECT_EQ(changed.count(), 5);
  QTest::keyClick(field, Qt::Key_Return);
  QTest::keyClick(field, Qt::Key_Enter);
  QTest::keyClick(field, Qt::Key_F3);
  EXPECT_EQ(next.count(), 3);
  QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClick(field, Qt::Key_F3, Qt::ShiftModifier);
  EXPECT_EQ(previous.count(), 2);
  // Still 3: with Shift a key asks for the previous match alone, not for both.
  EXPECT_EQ(next.count(), 3);
  EXPECT_EQ(field->text(), "Error");  // Enter types nothing

  Option("Match case")->click();
  EXPECT_EQ(changed.count(), 6);
  EXPECT_EQ(bar_->query(), (logfield::Query{"Error", true, false}));
  QTest::keyClick(field, Qt::Key_X, Qt::AltModifier);
  EXPECT_EQ(bar_->query(), (logfield::Query{"Error", true, true}));
  QTest::keyClick(field, Qt::Key_X, Qt::AltModifier);

  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(bar_->isVisible());
  // Opened again with a selection's text: it replaces the field's, selected.
  bar_->open("AWU_GenericBulkIn");
  EXPECT_TRUE(bar_->isVisible());
  EXPECT_EQ(field->selectedText(), "AWU_GenericBulkIn");
}

TEST_F(FindBarTest, ControlsHaveNamesAndTheStatusIsToldWhenItSettles) {
  for (QWidget* w : bar_->findChildren<QWidget*>()) {
    // Controls the keyboard cannot reach, or that the bar keeps hidden for now, need no name.
    if (w->focusPolicy() == Qt::NoFocus || !w->isVisibleTo(bar_)) continue;
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
    ASSERT_NE(face, nullptr);
    EXPECT_FALSE(face->text(QAccessible::Name).isEmpty()) << w->metaObject()->className();
  }
  // What a screen reader is told: the status bar's name, to ask for, and
  // the same text announced on the focus, which it reads out.
  static QStringList announced;
  announced.clear();
  logfield::SetAnnouncementListener([](QObject*, const QString& text) { announced.append(text); });
  QAccessibleInterface* status = nullptr;
  for (QLabel* label : bar_->findChildren<QLabel*>()) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(label);
    if (face && face->role() == QAccessible::StatusBar) status = face;
  }
  ASSERT_NE(status, nullptr);
  // Gives the status bar's accessible name, after checking that the latest announcement says the
  // same. With nothing announced yet, value(-1) gives an empty string, so the check fails without
  // reading outside the list.
  auto told = [&] {
    const QString name = status->text(QAccessible::Name);
    if (!name.isEmpty()) {
      EXPECT_EQ(announced.value(announced.size() - 1), name);
    }
    return name;
  };

  bar_->searchStarted();
  // The arguments are the current match (0 for none yet), the number found so far, and whether the
  // count is done.
  bar_->setResult(0, 10, false);  // counting, no match yet: not read out
  EXPECT_EQ(bar_->status(), "10 found");
  EXPECT_EQ(told(), "");
  bar_->setResult(1, 20, false);  // the first match: read out
  EXPECT_EQ(told(), "1 of 20");
  bar_->setResult(1, 30, false);  // the count goes on: shown, not read out
  EXPECT_EQ(bar_->status(), "1 of 30");
  EXPECT_EQ(told(), "1 of 20");
  bar_->setResult(1, 42, true);  // done
  EXPECT_EQ(told(), "1 of 42");
  bar_->setResult(2, 42, true);  // Next
  EXPECT_EQ(told(), "2 of 42");
  bar_->searchStarted();
  bar_->setNotFound();
  EXPECT_EQ(told(), "not found");
  bar_->setInvalid("missing )");
  EXPECT_EQ(told(), "invalid: missing )");
  // Each settled status once; a running count not at all.
  EXPECT_EQ(announced,
            QStringList({"1 of 20", "1 of 42", "2 of 42", "not found", "invalid: missing )"}));
  // The listener is not tied to this bar, so it is taken off before other tests run.
  logfield::SetAnnouncementListener(nullptr);
}

TEST_F(FindBarTest, ProgressShowsOnlyForSearchesOver200Ms) {
  auto* progress = bar_->findChild<QProgressBar*>();
  ASSERT_NE(progress, nullptr);
  bar_->searchStarted();
  bar_->setProgress(0.1);
  EXPECT_FALSE(progress->isVisible());
  // Leaves 50 ms to spare over the limit, so the next progress call surely comes after it.
  QTest::qWait(250);
  bar_->setProgress(0.5);
  EXPECT_TRUE(progress->isVisible());
  bar_->setResult(3, 7, true);
  EXPECT_FALSE(progress->isVisible());
}

}  // namespace
