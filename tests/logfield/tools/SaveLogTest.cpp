#include <tools/SaveLog.h>

#include <logfield/Edit.h>
#include <logfield/Tools.h>
#include <text/LineStore.h>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

using logfield::Edit;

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
    logfield::AddTools(edit_);
    edit_.resize(500, 300);
    for (int i = 0; i < 2000; ++i) {
      edit_.appendAtEnd(i % 3 ? QStringLiteral("Read %1 bytes…").arg(i)
                              : QStringLiteral("Reading… ✓ %1").arg(i));
    }
    edit_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit_));
    edit_.setFocus();
  }

  bool Saving() { return edit_.findChild<QObject*>(QStringLiteral("logfield-save")) != nullptr; }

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
  ASSERT_TRUE(Saving());
  // Appends go on while it saves; the file holds the text as it was.
  for (int i = 0; i < 500; ++i) edit_.appendAtEnd(QStringLiteral("later %1").arg(i));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Saving(); }, 10000));
  EXPECT_TRUE(ReadAll(path) == before)
      << ReadAll(path).size() << " bytes, " << before.size() << " expected";
  EXPECT_EQ(edit_.findChild<QMessageBox*>(), nullptr);
}

TEST_F(SaveLogTest, IncludeTimesReachesTheSaveAndIsRememberedForTheNext) {
  setenv("TZ", "UTC0", 1);
  tzset();
  // Lines of a known time after the fixture's one long line.
  using namespace std::chrono;
  const system_clock::time_point at =
      sys_days(2026y / 12 / 16) + hours(8) + minutes(41) + seconds(7) + microseconds(123456);
  edit_.appendAtEnd(QStringLiteral("\n"));
  for (int i = 0; i < 30; ++i) edit_.appendAtEnd(QStringLiteral("Read %1 bytes\n").arg(i), at);
  const QString lines = edit_.toPlainText();
  // Each time the dialog opens it shows the box as it was left; what it
  // shows goes to the save.
  for (const auto& [was, set] : {std::pair{false, true}, std::pair{true, true},
                                 std::pair{true, false}, std::pair{false, false}}) {
    SCOPED_TRACE(testing::Message() << "was " << was << ", set " << set);
    // Active again after the last dialog, as a window manager makes it: the
    // field's keys are its window's shortcuts.
    edit_.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&edit_));
    QTest::keyClick(&edit_, Qt::Key_S, Qt::ControlModifier);
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return (dialog = edit_.findChild<QFileDialog*>()) != nullptr; }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    auto* box = dialog->findChild<QCheckBox*>(QStringLiteral("includeTimes"));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->isChecked(), was);
    // On its mark: the box is as wide as the dialog, the label is not.
    if (box->isChecked() != set)
      QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
    ASSERT_EQ(box->isChecked(), set);
    const QString path = dir_.filePath(QStringLiteral("log-%1-%2.txt").arg(was).arg(set));
    // Typed, as the dialog opens where the last save went and a name
    // selected there may be taken back by its view of the folder.
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(path);
    static_cast<QDialog*>(dialog)->accept();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Saving(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return edit_.findChild<QFileDialog*>() == nullptr; }));

    const QStringList written = QString::fromUtf8(ReadAll(path)).split(u'\n');
    const QStringList expected = lines.split(u'\n');
    ASSERT_EQ(written.size(), expected.size());
    static const QRegularExpression time(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d "));
    for (qsizetype i = 0; i < expected.size(); ++i) {
      QString line = written[i];
      const QRegularExpressionMatch m = time.match(line);
      // The empty last line, where the next append goes, has no time.
      const bool timed = set && !(i + 1 == expected.size() && expected[i].isEmpty());
      ASSERT_EQ(m.hasMatch(), timed) << i << ": " << line.left(80).toStdString();
      if (timed) line = line.mid(m.capturedLength());
      if (timed && i > 0) {
        EXPECT_EQ(m.captured(), QStringLiteral("2026-12-16T08:41:07.123+00:00 "));
      }
      ASSERT_EQ(line, expected[i]) << i;
    }
  }
  unsetenv("TZ");
  tzset();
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
