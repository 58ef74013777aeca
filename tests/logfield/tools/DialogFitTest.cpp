// Dialogs on a small screen at scale 2 (its own program: the screen and the
// scale are set before the application starts, see CMakeLists.txt): each
// opens with its frame inside the screen's available area.
#include <logfield/Edit.h>
#include <logfield/Tools.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

void PrintTo(const QRect& r, std::ostream* out) {
  *out << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
}

namespace {

using logfield::Edit;

class DialogFitTest : public testing::Test {
 protected:
  void SetUp() override {
    logfield::AddTools(edit_);
    edit_.resize(500, 300);
    edit_.appendAtEnd(QStringLiteral("Read 512B.\n"));
    edit_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit_));
    edit_.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&edit_));
  }
  static QRect Free() { return QGuiApplication::primaryScreen()->availableGeometry(); }

  Edit edit_;
};

// The premise: the screen is 1280x800 device pixels, 640x400 at scale 2.
TEST_F(DialogFitTest, TheScreenIsSmallAndScaled) {
  EXPECT_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 2.0);
  EXPECT_EQ(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 640, 400));
}

// Save Log As: Qt's file dialog with the field's "Include times" under it,
// taller than the screen by its nature at this scale.
TEST_F(DialogFitTest, SaveLogAsFitsWithItsIncludeTimesRow) {
  QTest::keyClick(&edit_, Qt::Key_S, Qt::ControlModifier);
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return (dialog = edit_.findChild<QFileDialog*>()) != nullptr; }));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  EXPECT_TRUE(Free().contains(dialog->frameGeometry()))
      << testing::PrintToString(dialog->frameGeometry());
  auto* times = dialog->findChild<QCheckBox*>(QStringLiteral("includeTimes"));
  ASSERT_NE(times, nullptr);
  // Its row is within the dialog, not cut off by the dialog's edge.
  const QRect row(times->mapTo(dialog, QPoint(0, 0)), times->size());
  EXPECT_TRUE(dialog->rect().contains(row)) << testing::PrintToString(row);
  dialog->reject();
}

// Any dialog, through the filter the program's application object installs
// (the tests' main makes the same one): one laid out taller than the screen
// and placed off its edge, and a message box with a long text.
TEST_F(DialogFitTest, AnyDialogIsShrunkAndMovedInside) {
  QDialog tall(&edit_);
  auto* layout = new QVBoxLayout(&tall);
  for (int i = 0; i < 12; ++i) layout->addWidget(new QLabel(QStringLiteral("row %1").arg(i)));
  tall.resize(300, 900);
  tall.move(500, 300);
  tall.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&tall));
  EXPECT_TRUE(Free().contains(tall.frameGeometry()))
      << testing::PrintToString(tall.frameGeometry());
  EXPECT_LT(tall.height(), 900);

  QMessageBox box(QMessageBox::Warning, QStringLiteral("Save Log As"),
                  QStringLiteral("The log could not be saved."), QMessageBox::Ok, &edit_);
  box.setInformativeText(QStringLiteral("/a/long/path/").repeated(6) +
                         QStringLiteral(": no space"));
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
  EXPECT_TRUE(Free().contains(box.frameGeometry())) << testing::PrintToString(box.frameGeometry());
}

}  // namespace
