// The filter's set of line numbers against a plain vector: numbers one by
// one and in runs, gaps of every size, and what it costs a line.
#include <text/LineSet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using logfield::LineRun;
using logfield::LineSet;

TEST(LineSet, AtAndIndexOfAgreeWithAPlainVector) {
  struct Case {
    const char* what;
    qsizetype maxGap;
    int runEvery;  // 0: one number at a time
  };
  const Case cases[] = {
      {"every line", 1, 0},
      {"dense, in runs", 3, 37},
      {"one in a thousand", 2000, 0},
      {"huge gaps, in runs", qsizetype{1} << 40, 5},
  };
  std::mt19937_64 random(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineSet set;
    std::vector<qsizetype> model;
    qsizetype line = static_cast<qsizetype>(random() % 5);
    LineRun run;
    for (int i = 0; i < 3 * LineSet::kChunk + 17; ++i) {
      if (c.runEvery == 0) {
        set.Append(line);
      } else {
        run.Add(line);
        if (i % c.runEvery == 0) {
          set.Append(run);
          run = {};
        }
      }
      model.push_back(line);
      line += 1 + static_cast<qsizetype>(random() % static_cast<std::uint64_t>(c.maxGap));
    }
    set.Append(run);
    ASSERT_EQ(set.Count(), static_cast<qsizetype>(model.size()));
    EXPECT_EQ(set.Last(), model.back());
    for (int probe = 0; probe < 2000; ++probe) {
      const auto i = static_cast<qsizetype>(random() % model.size());
      ASSERT_EQ(set.At(i), model[static_cast<std::size_t>(i)]) << "index " << i;
      // Between numbers, on them and past the end.
      const qsizetype target = model[static_cast<std::size_t>(i)] - (probe % 3 == 0 ? 1 : 0);
      const auto expected = std::lower_bound(model.begin(), model.end(), target) - model.begin();
      ASSERT_EQ(set.IndexOf(target), expected) << "line " << target;
    }
    EXPECT_EQ(set.IndexOf(model.back() + 1), set.Count());
    EXPECT_EQ(set.IndexOf(-1), 0);
  }
}

TEST(LineSet, OneLineInAThousandCostsAtMostTwoBytes) {
  std::mt19937 random(5);
  LineSet set;
  qsizetype line = 0;
  for (int i = 0; i < 100000; ++i) {
    line += 1 + static_cast<qsizetype>(random() % 1999);
    set.Append(line);
  }
  const double perLine = static_cast<double>(set.Bytes()) / static_cast<double>(set.Count());
  EXPECT_LE(perLine, 2.0);
  EXPECT_GE(perLine, 1.0);  // a count of what it holds, not of nothing
  set.Clear();
  EXPECT_EQ(set.Count(), 0);
  EXPECT_EQ(set.Last(), -1);
  EXPECT_EQ(set.IndexOf(0), 0);
}

}  // namespace
