// The widest line, kept by the view as the text changes, against the same
// text measured whole.
#include <view/WidthIndex.h>

#include "../text/RandomEdits.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <cmath>

using logfield::LineStore;
using logfield::LineView;
using logfield::Pos;
using logfield::WidthIndex;
using logfield::test::Model;
using logfield::test::RandomEdits;
using logfield::test::SmallBlocks;

namespace {

// A width as a view draws it: each character its own advance, a tab to the
// next stop of 8. Additive for text without tabs, as the index expects, and
// exact in doubles, so that a sum of parts equals the whole.
double TestWidth(QStringView text) {
  double x = 0;
  for (QChar c : text) {
    x = c == u'\t' ? (std::floor(x / 8) + 1) * 8 : x + (c.unicode() % 5 + 1) * 0.25;
  }
  return x;
}

double WidestOf(const QString& text) {
  double w = 0;
  for (const QString& line : text.split(u'\n')) w = std::max(w, TestWidth(line));
  return w;
}

// The index on a text, told of its changes as the view is; counts the
// characters it measures.
class Watched : public LineStore::Watcher {
 public:
  explicit Watched(const logfield::StoreLimits& limits = {})
      : lines(limits), index([this](const LineView& v) {
          measured += v.size();
          return TestWidth(v.toString());
        }) {
    lines.Watch(this);
  }
  ~Watched() { lines.Watch(nullptr); }

  void Changing(const LineStore& text, Pos from, Pos to) noexcept override {
    index.Changing(text, from, to);
  }
  void Changed(const LineStore& text, Pos from, Pos oldTo, Pos newTo) noexcept override {
    index.Changed(text, from, oldTo, newTo);
  }
  void Copied(const LineStore& text, qsizetype first, qsizetype count) noexcept override {
    index.Copied(text, first, count);
  }
  void Cleared(const LineStore&) noexcept override { index.Cleared(); }

  double Max() const { return index.MaxWidth(lines); }

  LineStore lines;
  WidthIndex index;
  qsizetype measured = 0;
};

// Random edits, long lines among them (some with a tab, so that they are
// measured whole), on small blocks; the widest line and any line's width
// are those of the text measured whole.
TEST(WidthIndex, FollowsEditsAnywhere) {
  const QString longLine = QString("Read 200B. ").repeated(200) + "\u2026";
  const QString pieces[] = {"log line",
                            "\n",
                            longLine,
                            "two\nlines",
                            "\u03a9\n",
                            "",
                            longLine + "\n" + longLine.left(1000),
                            "\r\nend",
                            "a\tb",
                            "\n\n\n",
                            "x",
                            longLine.left(2040) + "\t" + longLine.left(100)};
  Watched w(SmallBlocks());
  Model model;
  RandomEdits(w.lines, model, pieces, 6000, 3, [&](int step, std::mt19937& random) {
    if (step % 50 != 0) return;
    ASSERT_EQ(w.Max(), WidestOf(model.text)) << step;
    const qsizetype line = std::uniform_int_distribution<qsizetype>(0, w.lines.Count() - 1)(random);
    ASSERT_EQ(w.index.Width(w.lines, line), TestWidth(w.lines.Line(line)))
        << step << ", line " << line;
  });
  // A font change measures everything again.
  w.index.Invalidate();
  EXPECT_EQ(w.Max(), WidestOf(model.text));
  w.lines.Clear();
  EXPECT_EQ(w.Max(), 0);
}

// What an edit costs: a long line is measured by what changed, not whole,
// and a log's append measures the line it appends.
TEST(WidthIndex, AnEditOfALongLineMeasuresWhatChanged) {
  Watched w;
  const QString line(1'000'000, QChar('a'));
  w.lines.Insert({}, line + "\nshort");
  EXPECT_EQ(w.Max(), TestWidth(line));
  struct Case {
    const char* name;
    std::function<void(LineStore&)> edit;
  };
  const Case cases[] = {
      {"type in the middle",
       [](LineStore& l) {
         l.Insert({0, 500'000}, u"xyz");
       }},
      {"delete in the middle",
       [](LineStore& l) {
         l.Remove({0, 400'000}, {0, 400'010});
       }},
      {"break near the start",
       [](LineStore& l) {
         l.Insert({0, 10}, u"\n");
       }},
      {"join it again",
       [](LineStore& l) {
         l.Remove({0, 10}, {1, 0});
       }},
      {"break near the end",
       [](LineStore& l) {
         l.Insert({0, 999'000}, u"\n");
       }},
      {"join across the short line",
       [](LineStore& l) {
         l.Remove({0, 5}, {2, 1});
       }},
  };
  QString model = w.lines.All();
  for (const Case& c : cases) {
    w.measured = 0;
    c.edit(w.lines);
    model = w.lines.All();
    EXPECT_EQ(w.Max(), WidestOf(model)) << c.name;
    EXPECT_LT(w.measured, 20'000) << c.name;
  }
  w.measured = 0;
  w.lines.Insert(w.lines.End(), u"\nReading\u2026\n");
  EXPECT_EQ(w.Max(), WidestOf(w.lines.All()));
  EXPECT_LT(w.measured, 100);
}

// Copies by the billion cost what a block of them costs, and an edit deep
// inside opens only its part.
TEST(WidthIndex, CopiesPast32BitsAreMeasuredOnce) {
  constexpr qsizetype kBig = (qsizetype{1} << 31) + 5;
  Watched w;
  w.lines.Insert({}, u"first\n");
  w.lines.AppendRepeated(u"Reading\u2026", kBig);
  w.lines.Insert(w.lines.End(), u"last");
  EXPECT_LT(w.measured, 100'000);  // the lines up to a block's start, one by one
  EXPECT_EQ(w.Max(), TestWidth(u"Reading\u2026"));
  w.lines.Insert({kBig / 2, 0}, u"x\ty");
  EXPECT_EQ(w.Max(), TestWidth(u"x\tyReading\u2026"));
  // After a font change, one line of each block of copies is measured.
  w.index.Invalidate();
  w.measured = 0;
  EXPECT_EQ(w.Max(), TestWidth(u"x\tyReading\u2026"));
  EXPECT_LT(w.measured, kBig / 100);
  w.lines.Remove({1, 2}, {kBig - 1, 1});
  EXPECT_EQ(w.lines.Count(), 4);
  EXPECT_EQ(w.Max(), TestWidth(u"Reeading\u2026"));
}

}  // namespace
