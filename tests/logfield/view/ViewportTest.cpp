/*
 * Checks the arithmetic of scrolling without a widget: how an extent of text maps to the int range
 * of a scroll bar and back, and how a window of lines and pixels moves and is clamped. The first
 * two tests run tables with a fresh object per case; the last one takes a single view through its
 * steps, so their order matters.
 */
#include <view/Viewport.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using logfield::BarScale;
using logfield::Viewport;

TEST(BarScale, RangesAnIntHoldsAreTakenAsTheyAreLongerOnesAreScaled) {
  struct Case {
    double max;
    double value;
    int bar;
  };
  // With a maximum of four spans, a value of two spans is half way, so the bar stands at 1 << 29.
  const Case cases[] = {
      {0, 0, 0},
      {1000, 250, 250},
      {BarScale::kSpan, BarScale::kSpan, 1 << 30},
      {4 * BarScale::kSpan, 2 * BarScale::kSpan, 1 << 29},
      {1e11, 1e11, 1 << 30},
      {1e11, 0, 0},
  };
  for (const Case& c : cases) {
    const BarScale scale(c.max);
    EXPECT_EQ(scale.ToBar(c.value), c.bar) << c.max << " " << c.value;
    EXPECT_LE(scale.Max(), 1 << 30);
    // Back from the bar lands within one bar step of where it was.
    const double step = scale.Scaled() ? c.max / BarScale::kSpan : 1;
    EXPECT_NEAR(scale.FromBar(c.bar), c.value, step) << c.max << " " << c.value;
  }
  EXPECT_EQ(BarScale(1000).Page(300), 300);
  EXPECT_EQ(BarScale(1e12).Page(300), 1);  // never a page of nothing
}

TEST(Viewport, RevealMovesTheLeastThatShowsThePlace) {
  struct Case {
    const char* name;
    qsizetype line;
    double x;
    bool moves;
    qsizetype top;
    double left;
  };
  // A window of 10 lines and 100 pixels at line 20, x 50.
  const Case cases[] = {
      {"inside", 25, 120, false, 20, 50}, {"above", 3, 60, true, 3, 50},
      {"below", 40, 60, true, 31, 50},    {"left", 22, 10, true, 20, 10},
      {"right", 22, 400, true, 20, 300},  {"on the last row", 29, 150, false, 20, 50},
  };
  for (const Case& c : cases) {
    Viewport view;
    view.SetTop(20, 1000);
    view.SetLeft(50, 1000);
    EXPECT_EQ(view.Reveal(c.line, c.x, 10, 100), c.moves) << c.name;
    EXPECT_EQ(view.Top(), c.top) << c.name;
    EXPECT_EQ(view.Left(), c.left) << c.name;
  }
}

TEST(Viewport, TheWindowStaysInsideTheTextAndAFollowIsTakenOnce) {
  Viewport view;
  EXPECT_TRUE(view.SetTop(500, 100));
  EXPECT_EQ(view.Top(), 100);
  // The return value tells whether the window moved, so setting the same top again gives false.
  EXPECT_FALSE(view.SetTop(100, 100));
  EXPECT_TRUE(view.SetTop(-5, 100));
  EXPECT_EQ(view.Top(), 0);
  EXPECT_FALSE(view.SetLeft(30, -1));  // no room to scroll: stays at 0
  EXPECT_EQ(view.Left(), 0);

  EXPECT_FALSE(view.TakeFollow());
  view.FollowLater();
  view.FollowLater();
  EXPECT_TRUE(view.TakeFollow());
  EXPECT_FALSE(view.TakeFollow());
}

}  // namespace
