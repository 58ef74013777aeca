/*
 * Drives saving the log to a file through a live Edit: by Ctrl+S, by the context menu and by a
 * direct call of StartSave. The dialog, the message box and the running save are all found as
 * children of the editor, and the tests wait for them to appear or go while events run. The saved
 * bytes are compared with the text as it stood just before the name was accepted.
 */
#include <view/SaveLog.h>

#include <logfield/Edit.h>
#include <text/LineStore.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

using logfield::Edit;

// Tiny next to the fixture's text: 2000 appends of at least 12 characters make over 24,000,
// against 200 units a block.
logfield::StoreLimits Small() {
  logfield::StoreLimits limits;
  limits.blockLines = 8;
  limits.blockUnits = 200;
  limits.spareOpen = 1;
  limits.cacheBlocks = 2;
  return limits;
}

class SaveLogTest : public testing::Test {
 protected:
  void SetUp() override {
    edit_.resize(500, 300);
    for (int i = 0; i < 2000; ++i) {
      edit_.appendAtEnd(i % 3 ? QStringLiteral("Read %1 bytes…").arg(i)
                              : QStringLiteral("Reading… ✓ %1").arg(i));
    }
    edit_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit_));
    edit_.setFocus();
  }

  // A save counts as running for as long as its named child object exists.
  bool Saving() { return edit_.findChild<QObject*>(QStringLiteral("logfield-save")) != nullptr; }

  // The marker keeps a file that can't be opened from passing as an empty one.
  static QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
  }

  Edit edit_{Small()};
  QTemporaryDir dir_;
};

TEST_F(SaveLogTest, CtrlSAsksForANameAndSavesTheTextOfThatMoment) {
  QTest::keyClick(&edit_, Qt::Key_S, Qt::ControlModifier);
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return (dialog = edit_.findChild<QFileDialog*>()) != nullptr; }));
  const QString path = dir_.filePath(QStringLiteral("log.txt"));
  const QByteArray before = edit_.toPlainText().toUtf8();
  dialog->selectFile(path);
  static_cast<QDialog*>(dialog)->accept();  // QFileDialog hides it
  // The save must still be running here, or the appends below would not overlap it.
  ASSERT_TRUE(Saving());
  // Appends go on while it saves; the file holds the text as it was.
  for (int i = 0; i < 500; ++i) edit_.appendAtEnd(QStringLiteral("later %1").arg(i));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Saving(); }, 10000));
  // Compared as a bool so that a failure prints the two sizes, not both whole texts.
  EXPECT_TRUE(ReadAll(path) == before)
      << ReadAll(path).size() << " bytes, " << before.size() << " expected";
  EXPECT_EQ(edit_.findChild<QMessageBox*>(), nullptr);
}

TEST_F(SaveLogTest, TheContextMenuOffersItWithItsShortcut) {
  std::unique_ptr<QMenu> menu(edit_.createStandardContextMenu());
  QAction* save = nullptr;
  for (QAction* a : menu->actions()) {
    if (a->text() == QStringLiteral("Save Log As…")) save = a;
  }
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->shortcut(), QKeySequence(QKeySequence::Save));
  EXPECT_TRUE(save->isEnabled());
  save->trigger();
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return (dialog = edit_.findChild<QFileDialog*>()) != nullptr; }));
  dialog->reject();
}

TEST_F(SaveLogTest, AFailureIsShownWithThePathAndTheReason) {
  // Nothing creates the directory "gone", so the file can't be opened for writing.
  const QString path = dir_.filePath(QStringLiteral("gone/log.txt"));
  logfield::StartSave(edit_, path);
  QMessageBox* box = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (box = edit_.findChild<QMessageBox*>()) != nullptr; }));
  EXPECT_TRUE(box->informativeText().contains(path)) << box->informativeText().toStdString();
  EXPECT_TRUE(box->informativeText().contains(QStringLiteral("No such file or directory")))
      << box->informativeText().toStdString();
  box->accept();
  EXPECT_FALSE(Saving());
}

}  // namespace
