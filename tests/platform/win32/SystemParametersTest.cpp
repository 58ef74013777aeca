/*
 * Sets the application's message box font through Qt and checks what SystemParametersInfoA reports
 * for it in the non-client metrics. Query makes the one accepted form of the call on the fixture's
 * record, and Face reads the name back. The last test varies that call and expects a refusal that
 * leaves the record alone.
 */
#include <vcl/Font.h>
#include <win32/SystemParameters.h>

#include <gtest/gtest.h>

#include <QApplication>

#include <cstring>
#include <string>

namespace {

class SystemParametersTest : public testing::Test {
 protected:
  SystemParametersTest() : saved_(QApplication::font("QMessageBox")) {
    metrics_.cbSize = sizeof metrics_;
  }
  // The font belongs to the whole application, so it is put back for the tests that follow.
  ~SystemParametersTest() override { QApplication::setFont(saved_, "QMessageBox"); }

  BOOL Query() { return SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, 340, &metrics_, 0); }
  std::string Face() const {
    const char* face = metrics_.lfMessageFont.lfFaceName;
    // The length is bounded, so a name without its NUL would come back as 32 characters and fail
    // the comparison with 31.
    return std::string(face, strnlen(face, LF_FACESIZE));
  }

  QFont saved_;
  NONCLIENTMETRICSA metrics_{};
};

TEST_F(SystemParametersTest, TheMessageFontIsTheMessageBoxFontInPixels) {
  // The expected height depends on this: 10 points * 96 / 72 is 13.33.
  ASSERT_EQ(ScreenPixelsPerInch(), 96);
  QApplication::setFont(QFont("DejaVu Serif", 10), "QMessageBox");
  ASSERT_EQ(Query(), WIN32_TRUE);
  EXPECT_EQ(metrics_.cbSize, 340u);
  EXPECT_EQ(metrics_.lfMessageFont.lfHeight, -13);  // 13.33 pixels
  EXPECT_EQ(Face(), "DejaVu Serif");

  QFont pixels("DejaVu Sans");
  pixels.setPixelSize(15);
  QApplication::setFont(pixels, "QMessageBox");
  ASSERT_EQ(Query(), WIN32_TRUE);
  EXPECT_EQ(metrics_.lfMessageFont.lfHeight, -15);
}

TEST_F(SystemParametersTest, ALongFaceIsCutAndEndedByANul) {
  QApplication::setFont(QFont(QString(40, QLatin1Char('F')), 9), "QMessageBox");
  ASSERT_EQ(Query(), WIN32_TRUE);
  EXPECT_EQ(Face(), std::string(31, 'F'));
}

TEST_F(SystemParametersTest, FailsWithoutAFace) {
  QFont noFace;
  noFace.setFamilies({});
  noFace.setPointSize(9);
  QApplication::setFont(noFace, "QMessageBox");
  // Makes sure Qt kept the empty family; otherwise the refusal below would not be tested.
  ASSERT_TRUE(QApplication::font("QMessageBox").family().isEmpty());
  EXPECT_EQ(Query(), WIN32_FALSE);
}

TEST_F(SystemParametersTest, AnswersOnlyTheNonClientMetricsOfTheirSize) {
  struct Case {
    const char* what;
    UINT action, size, cbSize;
    bool record;
  };
  const Case cases[] = {
      {"other action", 0x2A, 340, 340, true},
      {"size with the padded border", 41, 344, 344, true},
      {"record size unset", 41, 340, 0, true},
      {"no record", 41, 340, 340, false},
  };
  for (const Case& c : cases) {
    NONCLIENTMETRICSA metrics{};
    metrics.cbSize = c.cbSize;
    // A marker: it must still be 77 after a refused call.
    metrics.lfMessageFont.lfHeight = 77;
    EXPECT_EQ(SystemParametersInfoA(c.action, c.size, c.record ? &metrics : nullptr, 0),
              WIN32_FALSE)
        << c.what;
    EXPECT_EQ(metrics.lfMessageFont.lfHeight, 77) << c.what;
  }
}

}  // namespace
