/*
 * Checks MulDiv's rounding and overflow, then how TFont converts between points and pixels,
 * announces changes and becomes a Qt font. The fixture starts each test with height -11 at 96
 * pixels per inch and counts the calls of OnChange. The expected heights follow from -size *
 * pixels per inch / 72, rounded to the nearest whole pixel.
 */
#include <vcl/Font.h>
#include <win32/win32.h>

#include <gtest/gtest.h>

#include <QFontMetrics>

#include <climits>
#include <string>

namespace {

TEST(MulDivTest, RoundsHalvesAwayFromZeroAndNeverOverflows) {
  struct Case {
    int32_t a, b, c, expected;
  };
  // 10 * 1 / 4 is 2.5 and gives 3; -2.5 gives -3. For -1 * 1 / 2 the -1 is a rounded -0.5, the
  // same value that a failure gives.
  const Case cases[] = {
      {10, 1, 4, 3},
      {-10, 1, 4, -3},
      {10, -1, 4, -3},
      {-10, -1, -4, -3},
      {10, 1, -4, -3},
      {7, 1, 2, 4},
      {-7, 1, 2, -4},
      {5, 1, 4, 1},
      {3, 1, 4, 1},
      {1, 1, 3, 0},
      {-1, 1, 3, 0},
      {-1, 1, 2, -1},
      {8, 96, 72, 11},
      {-11, 72, 96, -8},
      {10, 120, 72, 17},
      {-123457, 72, 72, -123457},
      // The product is formed in 64 bits; only a result that does not fit,
      // or a zero divisor, gives -1.
      {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
      {INT32_MIN, 2, 2, INT32_MIN},
      {INT32_MIN, -1, 2, 1073741824},
      {INT32_MAX, 2, 1, -1},
      {INT32_MIN, -1, 1, -1},
      {1, 1, 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.expected) << c.a << " * " << c.b << " / " << c.c;
  }
}

class FontTest : public testing::Test {
 protected:
  FontTest() {
    font_.SetName("MS Sans Serif");
    font_.SetPixelsPerInch(96);
    font_.SetHeight(-11);
    // Set last, so the three calls above are not counted and changes_ starts at 0.
    font_.OnChange = [this] { ++changes_; };
  }
  TFont font_;
  int changes_ = 0;
};

TEST_F(FontTest, SizeIsDerivedFromHeightThroughItsOwnPixelsPerInch) {
  EXPECT_EQ(font_.Size(), 8);
  // The height stays and the size follows: 11 * 72 / 120 is 6.6, hence 7.
  font_.SetPixelsPerInch(120);
  EXPECT_EQ(font_.Height(), -11);
  EXPECT_EQ(font_.Size(), 7);
  font_.SetSize(10);
  EXPECT_EQ(font_.Height(), -17);
  font_.SetPixelsPerInch(72);
  // The signs are opposite: a negative size gives a positive height, which is a cell height.
  font_.SetSize(-12);
  EXPECT_EQ(font_.Height(), 12);
  EXPECT_EQ(font_.Size(), -12);
}

TEST_F(FontTest, NamesAreCutAndAnEmptyNameChangesNothing) {
  font_.SetName("");
  EXPECT_EQ(font_.Name(), "MS Sans Serif");
  EXPECT_EQ(changes_, 0);
  const std::string longName(40, 'x');
  font_.SetName(longName);
  EXPECT_EQ(font_.Name(), std::string(31, 'x'));
  font_.SetName(std::string(31, 'x') + "yz");  // the same once cut
  EXPECT_EQ(changes_, 1);
}

TEST_F(FontTest, OnlyARealChangeOfNameOrHeightIsAnnounced) {
  font_.SetName("MS Sans Serif");
  font_.SetHeight(-11);
  // A new resolution alters the size but not the stored height, so nothing is announced.
  font_.SetPixelsPerInch(72);
  font_.SetPixelsPerInch(96);
  font_.SetSize(8);  // -11 again
  EXPECT_EQ(changes_, 0);
  // 9 * 96 / 72 is 12, so the height moves from -11 to -12.
  font_.SetSize(9);
  EXPECT_EQ(changes_, 1);
  font_.SetName("Tahoma");
  EXPECT_EQ(changes_, 2);
  font_.SetHeight(16);
  EXPECT_EQ(changes_, 3);
}

TEST_F(FontTest, AssignTakesHeightAtTheSamePixelsPerInchAndSizeOtherwise) {
  TFont parent;
  parent.SetName("Tahoma");
  parent.SetPixelsPerInch(96);
  parent.SetHeight(-15);
  font_.Assign(parent);
  EXPECT_EQ(font_.Name(), "Tahoma");
  EXPECT_EQ(font_.Height(), -15);
  EXPECT_EQ(changes_, 1);  // name and height together: one announcement

  parent.SetPixelsPerInch(72);  // now 15 points
  font_.Assign(parent);
  // font_ keeps its own 96 pixels per inch: 15 * 96 / 72 is 20.
  EXPECT_EQ(font_.Height(), -20);
  font_.Assign(parent);
  EXPECT_EQ(changes_, 2);
}

TEST(FontToQtTest, CharacterHeightIsThePixelSizeAndCellHeightTheLineHeight) {
  TFont font;
  font.SetName("DejaVu Sans");
  font.SetHeight(-13);
  QFont character = font.ToQFont();
  EXPECT_EQ(character.family(), "DejaVu Sans");
  EXPECT_EQ(character.pixelSize(), 13);

  font.SetHeight(16);
  const QFont cell = font.ToQFont();
  EXPECT_LT(cell.pixelSize(), 16);  // the face has internal leading
  EXPECT_NEAR(QFontMetrics(cell).height(), 16, 1);
}

}  // namespace
