// The time strip's modes and looks: what each row says across a date
// change, around an origin and on a line without a time; its width in a
// narrow panel; its contrast in a light and a dark palette.
#include <logfield/Edit.h>
#include <text/LineStore.h>
#include <view/Gutter.h>

#include <ScopedTimeZone.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QActionGroup>
#include <QImage>
#include <QMenu>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

using logfield::Edit;
using logfield::Gutter;

namespace {

using Clock = std::chrono::system_clock;
using std::chrono::microseconds;
using Mode = Edit::TimeMode;

// 2026-12-16 23:59:59.500 UTC plus us microseconds.
Clock::time_point At(std::int64_t us) {
  return Clock::time_point(microseconds(1'797'465'599'500'000LL + us));
}

struct Expect {
  const char* text;
  bool newDay = false;
  bool origin = false;
};

struct ModeCase {
  const char* name;
  Mode mode;
  qsizetype origin;  // for SinceOrigin
  std::vector<Expect> rows;
};

Gutter* StripOf(Edit& edit) {
  return edit.findChild<Gutter*>(QStringLiteral("timesStrip"));
}

void ExpectRows(Edit& edit, const std::vector<Expect>& rows) {
  Gutter* strip = StripOf(edit);
  ASSERT_NE(strip, nullptr);
  ASSERT_EQ(edit.lineCount(), static_cast<qsizetype>(rows.size()));
  for (qsizetype line = 0; line < edit.lineCount(); ++line) {
    SCOPED_TRACE(line);
    const Gutter::Row row = strip->RowOf(line);
    const Expect& e = rows[static_cast<std::size_t>(line)];
    EXPECT_EQ(row.text, QString::fromUtf8(e.text));
    EXPECT_EQ(row.newDay, e.newDay);
    EXPECT_EQ(row.origin, e.origin);
  }
}

// A log across midnight kept to the millisecond: the clock drops the date
// (a rule marks where it changes), the deltas pick their unit by size, the
// origin counts both ways, and the empty last line shows nothing.
TEST(TimeModesTest, RowsAcrossADateChangeAnOriginAndALineWithoutATime) {
  const ScopedTimeZone utc("UTC");
  Edit edit;
  edit.resize(500, 300);
  edit.appendAtEnd("Reading\u2026\n", At(0));
  edit.appendAtEnd("Read 512B.\n", At(750'000));     // 00:00:00.250, a new day
  edit.appendAtEnd("Reading\u2026\n", At(750'400));  // the same millisecond
  edit.appendAtEnd("IOCTL_ADAPT_ABORT_PIPE\n", At(70'750'000));
  edit.appendAtEnd("Read 0B.\n", At(7'270'750'000));
  ASSERT_TRUE(edit.lastLineEmpty());

  const ModeCase cases[] = {
      {"clock",
       Mode::Clock,
       -1,
       {{"23:59:59.500"},
        {"00:00:00.250", true},
        {"00:00:00.250"},
        {"00:01:10.250"},
        {"02:01:10.250"},
        {""}}},
      {"since the line before",
       Mode::SincePrevious,
       -1,
       {{""}, {"+750 ms", true}, {"0 ms"}, {"+1 min 10 s"}, {"+2 h 0 min"}, {""}}},
      {"since line 2",
       Mode::SinceOrigin,
       2,
       {{"\u2212750 ms"},
        {"0 ms", true},
        {"0 ms", false, true},
        {"+1 min 10 s"},
        {"+2 h 1 min"},
        {""}}},
      {"since line 4",
       Mode::SinceOrigin,
       4,
       {{"\u22122 h 1 min"},
        {"\u22122 h 1 min", true},
        {"\u22122 h 1 min"},
        {"\u22122 h 0 min"},
        {"0 ms", false, true},
        {""}}},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.origin >= 0) {
      edit.setTimeOrigin(c.origin);
    } else {
      edit.setTimeMode(c.mode);
    }
    EXPECT_TRUE(edit.showTimes());
    EXPECT_EQ(edit.timeMode(), c.mode);
    ExpectRows(edit, c.rows);
  }
}

// A store that keeps microseconds shows them: below a millisecond in µs,
// then milliseconds with three decimals, and the clock to the microsecond.
TEST(TimeModesTest, MicrosecondsShowWhereTheStoreKeepsThem) {
  const ScopedTimeZone utc("UTC");
  logfield::StoreLimits fine;
  fine.timeTick = 1;
  Edit edit(fine);
  edit.appendAtEnd("a\n", At(600'100));
  edit.appendAtEnd("b\n", At(600'445));
  edit.appendAtEnd("c\n", At(601'679));
  edit.appendAtEnd("d\n", At(12'946'124));
  edit.setTimeMode(Mode::SincePrevious);
  ExpectRows(edit, {{""}, {"+345 \u00b5s"}, {"+1.234 ms"}, {"+12.344 s"}, {""}});
  edit.setTimeMode(Mode::Clock);
  ExpectRows(
      edit,
      {{"00:00:00.100100"}, {"00:00:00.100445"}, {"00:00:00.101679"}, {"00:00:12.446124"}, {""}});
}

// The context menu offers the three modes as one exclusive choice and marks
// the line it was asked on as the origin; Ctrl+T still shows and hides.
TEST(TimeModesTest, TheContextMenuChoosesTheModeAndMarksTheOrigin) {
  Edit edit;
  edit.resize(400, 200);
  edit.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
  for (int i = 0; i < 5; ++i) edit.appendAtEnd(QStringLiteral("line %1\n").arg(i));
  edit.setCaret({3, 1});
  const auto item = [](QMenu& menu, const QString& text) -> QAction* {
    for (QAction* a : menu.actions()) {
      if (a->text() == text) return a;
    }
    return nullptr;
  };
  std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
  QAction* clock = item(*menu, "Clock Time");
  QAction* previous = item(*menu, "Time Since Previous Line");
  QAction* marked = item(*menu, "Time Since Marked Line");
  QAction* here = item(*menu, "Times from Here");
  ASSERT_TRUE(clock && previous && marked && here);
  EXPECT_TRUE(clock->isChecked());
  EXPECT_FALSE(marked->isEnabled());  // nothing marked yet
  ASSERT_NE(clock->actionGroup(), nullptr);
  EXPECT_TRUE(clock->actionGroup()->isExclusive());
  EXPECT_EQ(previous->actionGroup(), clock->actionGroup());
  EXPECT_EQ(marked->actionGroup(), clock->actionGroup());

  here->trigger();
  EXPECT_EQ(edit.timeOrigin(), 3);
  EXPECT_EQ(edit.timeOriginTime(), edit.lines().Time(3));
  EXPECT_EQ(edit.timeMode(), Mode::SinceOrigin);
  EXPECT_TRUE(edit.showTimes());

  menu.reset(edit.createStandardContextMenu());
  EXPECT_TRUE(item(*menu, "Time Since Marked Line")->isChecked());
  EXPECT_TRUE(item(*menu, "Time Since Marked Line")->isEnabled());
  item(*menu, "Time Since Previous Line")->trigger();
  EXPECT_EQ(edit.timeMode(), Mode::SincePrevious);

  QTest::keyClick(&edit, Qt::Key_T, Qt::ControlModifier);
  EXPECT_FALSE(edit.showTimes());
  QTest::keyClick(&edit, Qt::Key_T, Qt::ControlModifier);
  EXPECT_TRUE(edit.showTimes());
  EXPECT_EQ(edit.timeMode(), Mode::SincePrevious);  // kept while hidden

  // The empty last line has no time to count from.
  edit.setCaret(edit.endPos());
  menu.reset(edit.createStandardContextMenu());
  EXPECT_FALSE(item(*menu, "Times from Here")->isEnabled());
}

// WCAG 2's contrast of two opaque colours.
double Contrast(QColor a, QColor b) {
  const auto lum = [](QColor c) {
    const auto ch = [](int v) {
      const double s = v / 255.0;
      return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * ch(c.red()) + 0.7152 * ch(c.green()) + 0.0722 * ch(c.blue());
  };
  const double x = lum(a), y = lum(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

QPalette Dark() {
  QPalette p;
  p.setColor(QPalette::Window, QColor(0x35, 0x35, 0x35));
  p.setColor(QPalette::WindowText, Qt::white);
  p.setColor(QPalette::Base, QColor(0x23, 0x23, 0x23));
  p.setColor(QPalette::AlternateBase, QColor(0x35, 0x35, 0x35));
  p.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
  // A grey as a dark theme gives its hints: about 3:1 on the strip.
  p.setColor(QPalette::PlaceholderText, QColor(0x80, 0x80, 0x80));
  return p;
}

// In the log's narrow panel the strip takes at most a quarter of the field
// in every mode, and its times read at 4.5:1 or better in a light and a dark
// palette: the ink the strip paints with, and the pixels it paints.
TEST(TimeModesTest, TheStripIsNarrowAndReadableInLightAndDark) {
  const std::pair<const char*, QPalette> palettes[] = {{"light", QPalette()}, {"dark", Dark()}};
  for (const auto& [name, palette] : palettes) {
    SCOPED_TRACE(name);
    Edit edit;
    edit.setPalette(palette);
    edit.resize(365, 200);  // the field in the window's 380 px log panel
    edit.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
    edit.setReadOnly(true);
    for (int i = 0; i < 6; ++i) edit.appendAtEnd(QStringLiteral("Read 512B.\n"));
    const int portOff = edit.viewport()->x();
    for (const Mode mode : {Mode::Clock, Mode::SincePrevious, Mode::SinceOrigin}) {
      edit.setTimeMode(mode);
      const int width = edit.viewport()->x() - portOff;
      EXPECT_LE(width, edit.width() / 4) << static_cast<int>(mode);
    }
    edit.setTimeMode(Mode::Clock);
    Gutter* strip = StripOf(edit);
    ASSERT_NE(strip, nullptr);
    const QColor ground = strip->palette().color(strip->backgroundRole());
    const QColor ink = strip->ink();
    EXPECT_GE(Contrast(ink, ground), 4.5) << ink.name().toStdString();

    // The pixel of the strip that stands out most is the ink itself.
    const QImage image = strip->grab().toImage();
    double most = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x)
        most = std::max(most, Contrast(image.pixelColor(x, y), ground));
    }
    EXPECT_GE(most, 4.5);
    EXPECT_NEAR(most, Contrast(ink, ground), 0.05);
  }
}

}  // namespace
