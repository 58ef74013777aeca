// The window icon comes from the installed theme, or from the copy built
// into the program when none is installed; docks match the desktop entry.
#include <DesktopIdentity.h>

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QWidget>

namespace {

// Pixels of the icon drawn at 64x64 that are not transparent, and of those
// the ones mostly red.
std::pair<int, int> Painted(const QIcon& icon) {
  const QImage image = icon.pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32);
  int painted = 0, red = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor colour = image.pixelColor(x, y);
      if (colour.alpha() == 0) continue;
      ++painted;
      if (colour.red() > 200 && colour.green() < 50 && colour.blue() < 50) ++red;
    }
  }
  return {painted, red};
}

class ProgramIconTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(themes_.isValid());
    QIcon::setThemeSearchPaths({themes_.path()});
    QIcon::setThemeName(QStringLiteral("hicolor"));
  }
  void TearDown() override { QIcon::setThemeSearchPaths({}); }

  // A hicolor theme with a red square as the program's icon.
  void InstallThemeIcon() {
    const QString apps = themes_.path() + QStringLiteral("/hicolor/scalable/apps");
    ASSERT_TRUE(QDir().mkpath(apps));
    QFile index(themes_.path() + QStringLiteral("/hicolor/index.theme"));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write(
        "[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps\n\n"
        "[scalable/apps]\nSize=64\nMinSize=8\nMaxSize=512\nType=Scalable\n");
    index.close();
    QFile svg(apps + QStringLiteral("/pipeabort.svg"));
    ASSERT_TRUE(svg.open(QIODevice::WriteOnly));
    svg.write(
        "<svg xmlns='http://www.w3.org/2000/svg' width='64' height='64'>"
        "<rect width='64' height='64' fill='#ff0000'/></svg>");
  }

  QTemporaryDir themes_;
};

TEST_F(ProgramIconTest, WithoutAnInstalledIconTheBuiltInCopyIsDrawn) {
  const QIcon icon = ProgramIcon();
  ASSERT_FALSE(icon.isNull());
  EXPECT_TRUE(icon.name().isEmpty()) << icon.name().toStdString();
  // The SVG is drawn: without the SVG plug-in the pixmap stays empty.
  const auto [painted, red] = Painted(icon);
  EXPECT_GT(painted, 64 * 64 / 4);
  EXPECT_LT(red, painted / 2);
}

TEST_F(ProgramIconTest, TheInstalledThemeIconComesFirst) {
  InstallThemeIcon();
  const QIcon icon = ProgramIcon();
  EXPECT_EQ(icon.name(), QStringLiteral("pipeabort"));
  const auto [painted, red] = Painted(icon);
  EXPECT_EQ(painted, 64 * 64);
  EXPECT_EQ(red, 64 * 64);
}

TEST_F(ProgramIconTest, EveryWindowShowsTheIconAndNamesTheDesktopEntry) {
  UseDesktopIdentity();
  EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("pipeabort"));
  QWidget window;
  EXPECT_FALSE(window.windowIcon().isNull());
  EXPECT_GT(Painted(window.windowIcon()).first, 64 * 64 / 4);
}

}  // namespace
