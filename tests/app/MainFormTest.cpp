/*
 * Runs the main form in a live Qt event loop against a scripted fake device: synthetic clicks and
 * keys go in, and geometry, focus and the lines read back through LogLines are compared. The suite
 * builds one form and its tests share it, so log lines, size and script carry over; line counts
 * are therefore taken relative to the start of a test. Exceptions from a click or a form's
 * constructor must end in a message box, which NextBox closes from a timer. The placement
 * arithmetic is tested without a form.
 */
#include <app/MainUnit.h>
#include <vcl/Application.h>

#include <EventLoop.h>
#include <FakeAiousb.h>
#include <LogLines.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QtTest/QTest>

#include <stdexcept>

namespace {

// Geometry relative to the form's client area.
QRect InForm(const QWidget* w) {
  // mapTo adds up the offsets of the parents between, so MainForm must be an ancestor of the
  // widget.
  return QRect(w->mapTo(MainForm, QPoint(0, 0)), w->size());
}

class MainFormTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake::Script script;
    script.resolveAnswer = 0x1F;
    // The script must be in place before the form comes up, which resolves the device without a
    // click; 0x1F gives the log's first line.
    fake::Reset(script);
    ASSERT_TRUE(Application->CreateForm(MainForm, TestLog()));
    MainForm->ShowFirst();
    // Wait for the frame to be known and the first placement made good.
    ASSERT_TRUE(ServeUntil([] { return MainForm->frameGeometry().size() == QSize(528, 195); }));
  }
  void SetClientSize(int w, int h) {
    MainForm->resize(w, h);
    // Delivers the pending resize and layout events, so that the children's geometry is current
    // when it is read.
    QApplication::processEvents();
  }
  // At this client size: the buttons in their fixed places, the panels and
  // the log where given.
  void ExpectLayoutAt(QSize client, QRect panel1, QRect panel2, QRect memo) {
    SetClientSize(client.width(), client.height());
    EXPECT_EQ(InForm(MainForm->Panel1), panel1);
    EXPECT_EQ(InForm(MainForm->Panel2), panel2);
    EXPECT_EQ(InForm(MainForm->ResolveButton), QRect(8, 8, 120, 24));
    EXPECT_EQ(InForm(MainForm->LaunchButton), QRect(8, 40, 120, 24));
    EXPECT_EQ(InForm(MainForm->AbortPipeButton), QRect(8, 72, 120, 24));
    EXPECT_EQ(InForm(MainForm->ResultMemo), memo);
  }
};

TEST_F(MainFormTest, TheResolveLineIsTheFirstLine) {
  EXPECT_EQ(LogLines().first(), QStringLiteral("Device found at 1F."));
  EXPECT_EQ(MainForm->windowTitle(), QStringLiteral("MainForm"));
}

TEST_F(MainFormTest, FirstShownCentredAtItsOuterSize) {
  const QRect outer = MainForm->frameGeometry();
  EXPECT_EQ(outer.size(), QSize(528, 195));
  EXPECT_EQ(outer.topLeft(), TForm::CentredOrigin(MainForm->screen()->geometry(), outer.size()));
}

TEST_F(MainFormTest, ControlsStandWhereTheLayoutPutsThem) {
  ExpectLayoutAt({520, 168}, {4, 4, 128, 160}, {132, 4, 384, 160}, {136, 8, 376, 152});
  EXPECT_EQ(MainForm->ResolveButton->text(), QStringLiteral("Resolve diOnly"));
  EXPECT_EQ(MainForm->LaunchButton->text(), QStringLiteral("Launch Bulk"));
  EXPECT_EQ(MainForm->AbortPipeButton->text(), QStringLiteral("Abort Pipe"));
}

TEST_F(MainFormTest, ResizingGrowsOnlyTheLog) {
  // Against 520x168 the form gains 380 by 432, and the log takes it all: 376 + 380 = 756 wide, 152
  // + 432 = 584 high.
  ExpectLayoutAt({900, 600}, {4, 4, 128, 592}, {132, 4, 764, 592}, {136, 8, 756, 584});
  SetClientSize(200, 60);  // no minimum size: the log takes what is left
  EXPECT_EQ(MainForm->size(), QSize(200, 60));
  EXPECT_EQ(InForm(MainForm->ResultMemo).left(), 136);
  // Puts the shared form back to its usual size for the tests that follow.
  SetClientSize(520, 168);
}

TEST_F(MainFormTest, TabOrderRunsThroughTheButtonsToTheLogAndBack) {
  MainForm->activateWindow();
  MainForm->ResolveButton->setFocus();
  // The last step wraps round to the first button; for that the memo must pass Tab on instead of
  // typing it.
  const QList<QWidget*> expected{MainForm->LaunchButton, MainForm->AbortPipeButton,
                                 MainForm->ResultMemo, MainForm->ResolveButton};
  for (QWidget* next : expected) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), next);
  }
  EXPECT_EQ(MainForm->Panel1->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(MainForm->Panel2->focusPolicy(), Qt::NoFocus);
}

TEST_F(MainFormTest, SpaceAndEnterClickAFocusedButton) {
  MainForm->ResolveButton->setFocus();
  const int before = LogLines().size();
  QTest::keyClick(MainForm->ResolveButton, Qt::Key_Space);
  QTest::keyClick(MainForm->ResolveButton, Qt::Key_Return);
  QTest::keyClick(MainForm->ResolveButton, Qt::Key_Enter);
  QTest::keyClick(MainForm->ResolveButton, Qt::Key_A);
  EXPECT_EQ(LogLines().size(), before + 3);
}

TEST_F(MainFormTest, EveryResolveClickAppendsExactlyOneLine) {
  const int before = LogLines().size();
  // Nothing here sets it back, so later tests on this form count lines and do not rely on their
  // text.
  fake::CurrentScript().resolveAnswer = 0xFFFFFFFF;
  QTest::mouseClick(MainForm->ResolveButton, Qt::LeftButton);
  EXPECT_EQ(LogLines().size(), before + 1);
  EXPECT_EQ(LogLines().last(), QStringLiteral("Device not found."));
}

TEST_F(MainFormTest, TheLogIsEditableAndDoesNotWrap) {
  const TMemo* memo = MainForm->ResultMemo;
  EXPECT_FALSE(memo->isReadOnly());
  EXPECT_EQ(memo->lineWrapMode(), logfield::Edit::NoWrap);
  EXPECT_EQ(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_TRUE(memo->tabChangesFocus());
}

// Accepts the next modal message box once it is up and keeps its text.
class NextBox {
 public:
  NextBox() {
    // A modal box holds up its opener in a nested event loop, so the timer must be started before
    // the click and fires inside that loop. It keeps a pointer to this object, which must live
    // until a box has come.
    QTimer::singleShot(0, [this] { Poll(); });
  }
  const QString& text() const { return text_; }

 private:
  void Poll() {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      text_ = box->text();
      box->accept();
      return;
    }
    QTimer::singleShot(5, [this] { Poll(); });
  }
  QString text_;
};

TEST_F(MainFormTest, AnExceptionInAClickIsShownInABoxAndTheProgramGoesOn) {
  NextBox box;
  TButton button(nullptr, "Throw");
  button.OnClick = [](QObject*) { throw std::runtime_error("out of paper"); };
  // Returns only once the box is closed, so its text can be read on the next line.
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(box.text(), QStringLiteral("out of paper"));
  EXPECT_FALSE(button.isDown());

  const int before = LogLines().size();
  QTest::mouseClick(MainForm->ResolveButton, Qt::LeftButton);
  EXPECT_EQ(LogLines().size(), before + 1);
}

class BrokenForm : public TForm {
 public:
  BrokenForm() : TForm(100, 100) { throw std::runtime_error("no window"); }
};

TEST_F(MainFormTest, AFormThatCannotBeBuiltIsReportedAndTheReferenceEmptied) {
  NextBox box;
  // A non-null marker that is not dereferenced here: nullptr afterwards can only come from
  // CreateForm.
  BrokenForm* form = reinterpret_cast<BrokenForm*>(0x1);
  EXPECT_FALSE(Application->CreateForm(form));
  EXPECT_EQ(form, nullptr);
  EXPECT_EQ(box.text(), QStringLiteral("no window"));
}

TEST(FormPlacement, CentresTheOuterRectangleAndNeverGoesOffTheTopLeft) {
  struct Case {
    QRect screen;
    QPoint origin;
  };
  // Half the spare room, rounded down: (1024 - 528) / 2 = 248 and (768 - 195) / 2 = 286. A 400
  // wide screen leaves less than nothing and gives 0; a screen starting at 1920 adds that edge,
  // 1920 + 376 = 2296.
  for (const Case& c : {Case{{0, 0, 1024, 768}, {248, 286}}, Case{{0, 0, 1025, 769}, {248, 287}},
                        Case{{0, 0, 400, 100}, {0, 0}}, Case{{1920, 0, 1280, 1024}, {2296, 414}}}) {
    EXPECT_EQ(TForm::CentredOrigin(c.screen, QSize(528, 195)), c.origin) << c.screen.width();
  }
}

}  // namespace
