// The tools hung off a field: their keys are the field's only once added,
// and their entries end its context menu, enabled as they apply.
#include <logfield/Edit.h>
#include <logfield/Tools.h>
#include <tools/FindBar.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

#include <memory>

namespace {

using logfield::Edit;
using logfield::FindBar;

// The same three keys are pressed twice, before and after AddTools. The first pass must leave no
// bar and the text untouched, so a bar seen in the second can only come from the tools.
TEST(Tools, TheirKeysOpenTheFindBarOnlyOnceAdded) {
  Edit edit;
  edit.setPlainText(QStringLiteral("Read 200B."));
  edit.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
  edit.setFocus();
  const struct {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  } keys[] = {{"Ctrl+F", Qt::Key_F, Qt::ControlModifier},
              {"F3 with no query yet", Qt::Key_F3, Qt::NoModifier},
              {"Shift+F3 with no query yet", Qt::Key_F3, Qt::ShiftModifier}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    QTest::keyClick(&edit, k.key, k.modifiers);
    EXPECT_EQ(edit.findChild<FindBar*>(), nullptr);
    EXPECT_EQ(edit.toPlainText(), QStringLiteral("Read 200B."));
  }
  logfield::AddTools(edit);
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    edit.setFocus();
    QTest::keyClick(&edit, k.key, k.modifiers);
    // Looked up afresh on each round, so the test doesn't depend on one bar being kept between
    // openings.
    FindBar* bar = edit.findChild<FindBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_TRUE(bar->field()->hasFocus());
    // Closing the bar here makes the next key start from a closed one; left open, it would pass
    // the visibility check whatever that key did.
    QTest::keyClick(bar->field(), Qt::Key_Escape);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(edit.hasFocus());
  }
  EXPECT_EQ(edit.toPlainText(), QStringLiteral("Read 200B."));
}

TEST(Tools, TheirEntriesEndTheMenuEnabledAsTheyApply) {
  Edit edit;
  logfield::AddTools(edit);
  const struct {
    const char* name;
    QString text;
    bool saveEnabled;
  } cases[] = {{"a log", QStringLiteral("Read 200B.\n"), true},
               {"one line without a break", QStringLiteral("x"), true},
               {"an empty field", QString(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edit.setPlainText(c.text);
    // The caller owns the menu. A new one is built after each change of text, as the enabled
    // states are read from it.
    std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    const QList<QAction*> actions = menu->actions();
    // The lookups below reach back five entries; with only four, size() - 5 would be index -1.
    ASSERT_GE(actions.size(), 5);
    // Positions count from the end, whatever entries come before: of 12 actions, Find is 10, Save
    // 11 and the separator 9.
    QAction* find = actions[actions.size() - 2];
    QAction* save = actions.back();
    EXPECT_EQ(actions[actions.size() - 5]->text(), QStringLiteral("Show Times"));
    EXPECT_EQ(actions[actions.size() - 4]->text(), QStringLiteral("Read New Lines Aloud"));
    EXPECT_TRUE(actions[actions.size() - 3]->isSeparator());
    EXPECT_EQ(find->text(), QStringLiteral("Find…"));
    EXPECT_EQ(find->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_F));
    EXPECT_TRUE(find->isEnabled());
    EXPECT_EQ(save->text(), QStringLiteral("Save Log As…"));
    EXPECT_EQ(save->shortcut(), QKeySequence(QKeySequence::Save));
    // One character without a line break is enough to enable saving, while Find stays enabled even
    // on the empty field.
    EXPECT_EQ(save->isEnabled(), c.saveEnabled);
  }
}

}  // namespace
