// Snapshots built a chunk at a time: after any edits, TakeSnapshot gives
// what a store that never took one gives for the same edits, and the
// chunks nothing changed are the earlier snapshot's own.
#include <text/LineStore.h>

#include "SnapshotTesting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

namespace {

using logfield::LineStore;
using logfield::Pos;
using logfield::SnapshotTesting;
using logfield::StoreLimits;
using Snapshot = LineStore::Snapshot;

constexpr std::size_t kChunk = Snapshot::Blocks::kChunk;
// Blocks of 4 lines and 2 spare open ones: a few thousand lines make
// several chunks, and edits seal and open blocks all the time.
// No repack: the tests compare the packed bytes of stores made apart.
const StoreLimits kLimits{4, 64, 2, 2, 1000, -1};

void ExpectSame(const Snapshot& got, const Snapshot& want) {
  EXPECT_EQ(got.lines, want.lines);
  EXPECT_EQ(got.size, want.size);
  ASSERT_EQ(got.blocks.size(), want.blocks.size());
  std::size_t b = 0;
  for (const Snapshot::Block& g : got.blocks) {
    const Snapshot::Block& w = want.blocks[b];
    SCOPED_TRACE(testing::Message() << "block " << b++);
    EXPECT_EQ(SnapshotTesting::Sealed(g), SnapshotTesting::Sealed(w));
    EXPECT_EQ(SnapshotTesting::Wide(g), SnapshotTesting::Wide(w));
    EXPECT_EQ(g.first, w.first);
    EXPECT_EQ(g.offset, w.offset);
    EXPECT_EQ(g.lines, w.lines);
    EXPECT_EQ(g.units, w.units);
    EXPECT_EQ(SnapshotTesting::Stored(g), SnapshotTesting::Stored(w));
    if (testing::Test::HasFailure()) return;  // the first block that differs tells enough
  }
}

TEST(Snapshot, AfterRandomEditsItIsWhatAFreshStoreGives) {
  using Edit = std::function<void(LineStore&)>;
  std::vector<Edit> edits;
  LineStore lines(kLimits);
  std::mt19937 random(7);
  auto below = [&](qsizetype n) {
    return static_cast<qsizetype>(random() % std::max<qsizetype>(n, 1));
  };
  auto somewhere = [&] {
    const qsizetype line = below(lines.Count());
    return Pos{line, below(lines.Length(line) + 1)};
  };
  std::vector<Snapshot> held;  // older snapshots some of whose chunks stay in use
  int compared = 0;
  for (int step = 0; step < 400; ++step) {
    Edit edit;
    const int kind = static_cast<int>(random() % 20);
    if (step == 150) {
      edit = [](LineStore& s) { s.Clear(); };
    } else if (kind < 11) {
      QString text;
      for (qsizetype i = below(40); i >= 0; --i) text += QString("line %1 %2\n").arg(step).arg(i);
      edit = [text](LineStore& s) { s.Insert(s.End(), text); };
    } else if (kind < 12) {
      const QString line = QString("copy %1").arg(step);
      const qsizetype count = 20 + below(200);
      edit = [line, count](LineStore& s) { s.AppendRepeated(line, count); };
    } else if (kind < 16) {
      static const QString kPieces[] = {"x", "\u03a9", "a\nb", "\n", "cd\nef\ngh\n"};
      const Pos at = somewhere();
      const QString text = kPieces[below(5)];
      edit = [at, text](LineStore& s) { s.Insert(at, text); };
    } else {
      const Pos from = somewhere();
      const qsizetype line = std::min(lines.Count() - 1, from.line + below(12));
      Pos to{line, below(lines.Length(line) + 1)};
      if (to < from) to = from;
      edit = [from, to](LineStore& s) { s.Remove(from, to); };
    }
    edit(lines);
    edits.push_back(edit);
    if (random() % 3 == 0) held.push_back(lines.TakeSnapshot());
    if (held.size() > 3) held.erase(held.begin());
    if (step % 10 != 9) continue;

    LineStore fresh(kLimits);
    for (const Edit& e : edits) e(fresh);
    SCOPED_TRACE(testing::Message() << "step " << step << ", " << lines.Count() << " lines");
    ExpectSame(lines.TakeSnapshot(), fresh.TakeSnapshot());
    ++compared;
    if (HasFailure()) return;
  }
  EXPECT_EQ(compared, 40);
  // The edits made a text of several chunks.
  EXPECT_GT(lines.TakeSnapshot().blocks.Chunks().size(), 2u);
}

TEST(Snapshot, ChunksNothingChangedAreSharedWithTheSnapshotBefore) {
  LineStore lines(kLimits);
  for (int i = 0; i < 3000; ++i) lines.Insert(lines.End(), QString("line %1\n").arg(i));
  const Snapshot first = lines.TakeSnapshot();
  const auto& a = first.blocks.Chunks();
  ASSERT_EQ(a.size(), 3u);  // 751 blocks: two whole chunks of sealed blocks and the rest
  ASSERT_EQ(a[0]->size(), kChunk);
  ASSERT_EQ(a[1]->size(), kChunk);

  // Appends seal blocks behind the last: the chunks before it are the same.
  for (int i = 0; i < 40; ++i) lines.Insert(lines.End(), QString("more %1\n").arg(i));
  const Snapshot second = lines.TakeSnapshot();
  const auto& b = second.blocks.Chunks();
  EXPECT_EQ(b[0], a[0]);
  EXPECT_EQ(b[1], a[1]);
  EXPECT_NE(b[2], a[2]);  // it holds the open last block
  EXPECT_EQ(second.blocks.size(), first.blocks.size() + 10);

  // An edit in the second chunk builds it and those behind it again.
  const std::size_t edited = kChunk + 3;
  const Snapshot::Block before = second.blocks[edited];
  lines.Insert({before.first + 1, 0}, u"x");
  const Snapshot third = lines.TakeSnapshot();
  const auto& c = third.blocks.Chunks();
  EXPECT_EQ(c[0], a[0]);
  EXPECT_NE(c[1], a[1]);
  EXPECT_FALSE(SnapshotTesting::Sealed(third.blocks[edited]));
  EXPECT_EQ(third.blocks[edited].units, before.units + 1);
  EXPECT_EQ(third.blocks[edited + 1].offset, before.offset + before.units + 2);
  // The older one holds its text.
  EXPECT_EQ(SnapshotTesting::Stored(second.blocks[edited]), SnapshotTesting::Stored(before));

  // Two more blocks edited seal the first again (2 spare open ones). Its
  // chunk was not kept while the block was open: it shows the block sealed.
  lines.Insert({third.blocks[2 * kChunk + 5].first, 0}, u"y");
  lines.Insert({third.blocks[2 * kChunk + 9].first, 0}, u"z");
  const Snapshot fourth = lines.TakeSnapshot();
  EXPECT_TRUE(SnapshotTesting::Sealed(fourth.blocks[edited]));
  EXPECT_EQ(fourth.blocks.Chunks()[0], a[0]);
  // Whole again, and sealed: kept from now on.
  lines.Insert(lines.End(), u"last\n");
  EXPECT_EQ(lines.TakeSnapshot().blocks.Chunks()[1], fourth.blocks.Chunks()[1]);

  // A snapshot's blocks read in order, and at random as a search finds them.
  const auto it =
      std::upper_bound(fourth.blocks.begin(), fourth.blocks.end(), fourth.blocks[600].offset + 1,
                       [](qsizetype o, const Snapshot::Block& blk) { return o < blk.offset; });
  EXPECT_EQ(it - fourth.blocks.begin(), 601);
  EXPECT_EQ(&it[-1], &fourth.blocks[600]);

  lines.Clear();
  const Snapshot empty = lines.TakeSnapshot();
  ASSERT_EQ(empty.blocks.size(), 1u);
  EXPECT_EQ(empty.blocks[0].units, 0);
  EXPECT_EQ(empty.blocks.Chunks().size(), 1u);
}

}  // namespace
