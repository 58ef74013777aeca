/*
 * Builds the real main window after giving Qt a message font, then checks that the font reached
 * the form, its three buttons and the memo. The font and the fake library's script have to be set
 * first, because creating the form already uses both and leaves the resolve line in the memo.
 */
#include <app/MainUnit.h>
#include <vcl/Application.h>

#include <FakeAiousb.h>
#include <LogLines.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>

namespace {

TEST(MainFormFontTest, TheWindowShowsTheMessageFontBeforeTheResolveLine) {
  ASSERT_EQ(ScreenPixelsPerInch(), 96);
  // 12 points on 96 pixels per inch: a message font of height -16.
  QApplication::setFont(QFont("DejaVu Serif", 12), "QMessageBox");
  fake::Script script;
  script.resolveAnswer = 3;
  fake::Reset(script);
  ASSERT_TRUE(Application->CreateForm(MainForm, TestLog()));

  EXPECT_EQ(MainForm->Font.Name(), "DejaVu Serif");
  EXPECT_EQ(MainForm->Font.PixelsPerInch(), 72);
  // 16 pixels at 96 per inch become 16 * 72 / 96 = 12 at 72, while the controls below still draw
  // at 16.
  EXPECT_EQ(MainForm->Font.Height(), -12);
  for (QWidget* control :
       std::initializer_list<QWidget*>{MainForm->ResolveButton, MainForm->LaunchButton,
                                       MainForm->AbortPipeButton, MainForm->ResultMemo}) {
    const QFont font = control->font();
    EXPECT_EQ(font.family(), "DejaVu Serif") << control->metaObject()->className();
    EXPECT_EQ(font.pixelSize(), 16) << control->metaObject()->className();
    // QFontInfo gives the font really matched, so a missing face fails here even though family()
    // echoes the requested name.
    EXPECT_EQ(QFontInfo(font).family(), "DejaVu Serif");
  }
  EXPECT_EQ(MainForm->ResultMemo->lineHeight(),
            QFontMetrics(MainForm->ResultMemo->font()).lineSpacing());
  EXPECT_EQ(MainForm->ResultMemo->toPlainText(), "Device found at 3.\n");
  delete MainForm;
}

}  // namespace
