/*
 * Paints the same 60 lines twice through one Layout and checks, by its running count of layouts
 * made, that the second pass adds none.
 */
#include <text/LineStore.h>
#include <view/Layout.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>

#include <cstdint>

namespace {

using logfield::LineView;

TEST(LayoutTest, AScreenOfMorePiecesThanTheCacheKeepsIsLaidOutOnce) {
  logfield::Layout layout;
  layout.SetFont(QApplication::font());
  const QString text = "a\tb\tc\td";  // four pieces of text between tabs
  LineView view;
  view.isWide = true;
  view.wide = text;
  QImage image(600, 2000, QImage::Format_RGB32);
  const auto paint = [&] {
    QPainter painter(&image);
    const logfield::Layout::Painting painting(layout);
    for (int line = 0; line < 60; ++line) {
      layout.Draw(painter, QPalette(), line, view, 0, line * layout.LineHeight(), 0, 600, {},
                  nullptr);
    }
  };
  paint();
  const std::uint64_t first = layout.LayoutsMade();
  // 60 lines of four tab-separated pieces make 60 * 4 = 240: each piece is laid out by itself and
  // the tabs add none.
  EXPECT_EQ(first, 240u);
  paint();
  EXPECT_EQ(layout.LayoutsMade(), first);
}

}  // namespace
