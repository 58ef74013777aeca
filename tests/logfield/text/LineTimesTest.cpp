#include <text/LineStore.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <vector>

using logfield::LineStore;
using logfield::Pos;
using namespace std::chrono_literals;

namespace {

using Time = LineStore::Clock::time_point;

// A wall-clock time with a millisecond part, as the store keeps them.
Time At(int second) {
  return Time(std::chrono::milliseconds(1'797'000'000'123) + std::chrono::seconds(second));
}

std::vector<Time> TimesOf(const LineStore& lines) {
  std::vector<Time> times;
  for (qsizetype i = 0; i < lines.Count(); ++i) times.push_back(lines.Time(i));
  return times;
}

// Appends carry the caller's time; a line typed, split off or put in takes
// the edit's; the lines around keep theirs, whichever way they move.
TEST(LineTimes, EditsGiveTheirTimeOnlyToTheLinesTheyMake) {
  LineStore lines;
  lines.Insert(lines.End(), u"alpha\n", At(1));
  lines.Insert(lines.End(), u"beta\n", At(2));
  lines.Insert(lines.End(), u"gamma\n", At(3));
  ASSERT_EQ(TimesOf(lines), (std::vector<Time>{At(1), At(2), At(3), At(3)}));

  lines.Insert({1, 2}, u"\n", At(4));  // split "beta"
  EXPECT_EQ(lines.All(), "alpha\nbe\nta\ngamma\n");
  EXPECT_EQ(TimesOf(lines), (std::vector<Time>{At(1), At(2), At(4), At(3), At(3)}));

  lines.Insert({0, 0}, u"note\n", At(5));  // a line before the first
  EXPECT_EQ(TimesOf(lines), (std::vector<Time>{At(5), At(1), At(2), At(4), At(3), At(3)}));

  lines.Remove({1, 0}, {3, 0});  // alpha and be go, ta moves up
  EXPECT_EQ(lines.All(), "note\nta\ngamma\n");
  EXPECT_EQ(TimesOf(lines), (std::vector<Time>{At(5), At(4), At(3), At(3)}));

  lines.Insert({1, 1}, u"x", At(6));            // typing into a line keeps its time
  lines.Insert(lines.End(), u"typed", At(7));   // into the empty last line
  lines.Insert(lines.End(), u"\nnext", At(8));  // the log's append after it
  EXPECT_EQ(lines.All(), "note\ntxa\ngamma\ntyped\nnext");
  EXPECT_EQ(TimesOf(lines), (std::vector<Time>{At(5), At(4), At(3), At(7), At(8)}));

  lines.Remove({1, 3}, {2, 0});  // joined lines keep the first one's
  EXPECT_EQ(TimesOf(lines), (std::vector<Time>{At(5), At(4), At(7), At(8)}));
}

// Whole lines put in and taken out at random places, with blocks so small
// that they seal, open again and split on nearly every step: each line's
// time follows it, as a list of times beside the text says it must.
TEST(LineTimes, TimesSurviveSealingOpeningAndRebuildingBlocks) {
  logfield::StoreLimits limits;
  limits.blockLines = 5;
  limits.spareOpen = 1;
  limits.cacheBlocks = 1;
  LineStore lines(limits);
  std::vector<Time> model{lines.Time(0)};
  std::mt19937 random(7);
  for (int step = 0; step < 400; ++step) {
    lines.Insert(lines.End(), QStringLiteral("line %1\n").arg(step), At(step));
    model.back() = At(step);
    model.push_back(At(step));
  }
  ASSERT_GT(lines.Memory().sealed, 50);
  ASSERT_EQ(TimesOf(lines), model);
  for (int step = 0; step < 600; ++step) {
    const auto count = static_cast<int>(lines.Count());
    const int at = std::uniform_int_distribution<int>(0, count - 2)(random);
    if (step % 3 == 0 && count > 20) {
      const int n = std::uniform_int_distribution<int>(1, 12)(random);
      const int to = std::min(at + n, count - 1);
      lines.Remove({at, 0}, {to, 0});
      model.erase(model.begin() + at, model.begin() + to);
    } else {
      const int n = std::uniform_int_distribution<int>(1, 8)(random);
      QString text;
      for (int k = 0; k < n; ++k) text += QStringLiteral("put %1.%2\n").arg(step).arg(k);
      lines.Insert({at, 0}, text, At(1000 + step));
      model.insert(model.begin() + at, n, At(1000 + step));
    }
    ASSERT_EQ(TimesOf(lines), model) << "step " << step;
  }
  EXPECT_GT(lines.Memory().sealed, 10);
}

// Copies appended as shared sealed blocks all carry the time given.
TEST(LineTimes, RepeatedLinesCarryTheirTime) {
  logfield::StoreLimits limits;
  limits.blockLines = 8;
  LineStore lines(limits);
  lines.AppendRepeated(u"same", 100, At(9));
  for (qsizetype i = 0; i < 100; ++i) ASSERT_EQ(lines.Time(i), At(9)) << i;
}

// The times' resolution is the store's tick: finer parts are dropped.
TEST(LineTimes, TimesAreKeptAtTheTick) {
  LineStore lines;
  const Time precise = At(1) + 456us;
  lines.Insert({}, u"a\n", precise);
  EXPECT_EQ(lines.Time(0), At(1));
  logfield::StoreLimits fine;
  fine.timeTick = 1;
  LineStore micro(fine);
  micro.Insert({}, u"a\n", precise);
  EXPECT_EQ(micro.Time(0), precise);
}

}  // namespace
