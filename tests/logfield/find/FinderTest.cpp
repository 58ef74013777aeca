#include <find/Finder.h>
#include <find/MatchCounts.h>
#include <text/BlockReader.h>

#include "../text/SnapshotTesting.h"

#include "FinderInbox.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace {

using logfield::Direction;
using logfield::Finder;
using logfield::LineStore;
using logfield::Match;
using logfield::Query;
using logfield::Update;
using Snapshot = LineStore::Snapshot;

// Blocks of four lines, so that a few dozen lines make sealed blocks.
LineStore::Limits Small() {
  LineStore::Limits l;
  l.blockLines = 4;
  l.blockUnits = 200;
  l.spareOpen = 2;
  l.cacheBlocks = 2;
  return l;
}

struct Found {
  Update::State state = Update::State::Running;
  qsizetype count = 0;
  qsizetype countOfBlocks = 0;  // the sum of the per-block counts
  Match first;
  QString error;
  logfield::MatchCounts counts;
};

// The outcome of a search; checks what every search's updates must show.
Found Outcome(const std::vector<Update>& updates) {
  Found f;
  Match first;
  for (const Update& u : updates) {
    for (const Update::BlockCount& c : u.counts) f.countOfBlocks += c.count;
    f.counts.Add(u);
    // The first match, once known, never changes.
    if (first.found()) {
      EXPECT_EQ(u.first, first);
    }
    first = u.first;
    f.count = u.count;
  }
  f.state = updates.back().state;
  f.first = updates.back().first;
  f.error = updates.back().error;
  return f;
}

Found Search(const LineStore& lines, const Query& q, qsizetype from = 0,
             Direction d = Direction::Forward) {
  FinderInbox inbox;
  Finder finder(inbox.Post(), 2);
  const auto snap = std::make_shared<const Snapshot>(lines.TakeSnapshot());
  return Outcome(inbox.Wait(finder.Start(q, snap, from, d)));
}

// What a search must find, worked out on the whole text with QString: the
// matches' offsets and lengths, line by line, left to right.
struct Expected {
  qsizetype offset, length, line, column;
};

std::vector<Expected> Reference(const QString& all, const Query& q) {
  std::vector<Expected> out;
  const QStringList lines = all.split(u'\n');
  qsizetype offset = 0;
  const QRegularExpression re(q.text, q.matchCase ? QRegularExpression::NoPatternOption
                                                  : QRegularExpression::CaseInsensitiveOption);
  for (qsizetype l = 0; l < lines.size(); ++l) {
    const QString& line = lines[l];
    if (q.regex) {
      auto it = re.globalMatch(line);
      while (it.hasNext()) {
        const auto m = it.next();
        if (m.capturedLength() > 0) {
          out.push_back({offset + m.capturedStart(), m.capturedLength(), l, m.capturedStart()});
        }
      }
    } else {
      const Qt::CaseSensitivity cs = q.matchCase ? Qt::CaseSensitive : Qt::CaseInsensitive;
      for (qsizetype at = line.indexOf(q.text, 0, cs); at >= 0 && !q.text.isEmpty();
           at = line.indexOf(q.text, at + q.text.size(), cs)) {
        out.push_back({offset + at, q.text.size(), l, at});
      }
    }
    offset += line.size() + 1;
  }
  return out;
}

Expected FirstFrom(const std::vector<Expected>& all, qsizetype from, Direction d) {
  if (d == Direction::Forward) {
    for (const Expected& e : all) {
      if (e.offset >= from) return e;
    }
    return all.front();
  }
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->offset < from) return *it;
  }
  return all.back();
}

// A log with sealed and open blocks, narrow and wide ones, and letters that
// fold: the first character and the last are both findable.
void FillMixed(LineStore& lines) {
  QString text;
  for (int i = 0; i < 60; ++i) {
    QString line;
    if (i == 0)
      line = "Xstart Read 200B.";
    else if (i % 9 == 0)
      line = QString("Caf\u00e9 CAF\u00c9 \u00ff \u0178 \u0160\u0161 line %1").arg(i);
    else if (i == 22 || i == 23)
      line = QString("\u03a9mega \u03c9 \U00010400 \U00010428 Stra\u00dfe %1").arg(i);
    else if (i % 5 == 0)
      line = QString("Error %1 from AWU_GenericBulkIn.").arg(1160 + i);
    else
      line = QString("Read %1B.").arg(i * 7);
    text += line + u'\n';
  }
  text += "last line ends with endZ";
  lines.Insert({}, text);
  // Edits open two sealed blocks again.
  lines.Insert({9, 0}, u"x");
  lines.Remove({9, 0}, {9, 1});
  lines.Insert({31, 2}, u"y");
  lines.Remove({31, 2}, {31, 3});
}

TEST(Finder, LiteralsMatchWhatQStringFindsInEveryKindOfBlock) {
  LineStore lines(Small());
  FillMixed(lines);
  const Snapshot snap = lines.TakeSnapshot();
  // The log has every kind of block the search reads.
  int sealedNarrow = 0, sealedWide = 0, open = 0;
  for (const Snapshot::Block& b : snap.blocks) {
    const bool sealed = logfield::SnapshotTesting::Sealed(b);
    const bool wide = logfield::SnapshotTesting::Wide(b);
    sealedNarrow += sealed && !wide;
    sealedWide += sealed && wide;
    open += !sealed;
  }
  ASSERT_GT(sealedNarrow, 0);
  ASSERT_GT(sealedWide, 0);
  ASSERT_GE(open, 3);
  const QString all = lines.All();

  // Each with its count, which the reference search must agree with.
  struct Case {
    Query q;
    qsizetype count;
  };
  const Case cases[] = {
      {{"Xstart", true, false}, 1},  // the first character
      {{"endZ", true, false}, 1},    // the last character
      {{"Z", true, false}, 1},
      {{"read", false, false}, 42},
      {{"Read", true, false}, 42},
      {{"read", true, false}, 0},  // none
      {{"error 1", false, false}, 10},
      {{"caf\u00e9", false, false}, 12},  // é and É
      {{"\u00c9", true, false}, 6},
      {{"\u0178", false, false}, 12},  // Ÿ and ÿ: 0x9F and 0xFF in code page 1252
      {{"\u0161", false, false}, 12},  // š and Š
      {{"\u03c9", false, false}, 4},   // Ω and ω, in UTF-16 blocks only
      {{"\u03a9MEGA", false, false}, 2},
      {{"\U00010428", false, false}, 4},  // Deseret: surrogate pairs that fold
      {{"\U00010400", true, false}, 2},
      {{"stra\u00dfe", false, false}, 2},
      {{"B.", true, false}, 42},
      {{"7", true, false}, 12},
  };
  for (const Case& c : cases) {
    const Query& q = c.q;
    const std::vector<Expected> want = Reference(all, q);
    ASSERT_EQ(static_cast<qsizetype>(want.size()), c.count) << q.text.toStdString();
    for (const Direction d : {Direction::Forward, Direction::Backward}) {
      for (const qsizetype from : {qsizetype{0}, all.size() / 3, all.size() - 3, all.size()}) {
        SCOPED_TRACE(q.text.toStdString() + (q.matchCase ? " case" : " nocase") + " from " +
                     std::to_string(from) + (d == Direction::Forward ? " fwd" : " back"));
        const Found f = Search(lines, q, from, d);
        EXPECT_EQ(f.state, Update::State::Done);
        EXPECT_EQ(f.count, static_cast<qsizetype>(want.size()));
        EXPECT_EQ(f.countOfBlocks, f.count);
        if (want.empty()) {
          EXPECT_FALSE(f.first.found());
          continue;
        }
        const Expected e = FirstFrom(want, from, d);
        ASSERT_TRUE(f.first.found());
        EXPECT_EQ(f.first.offset, e.offset);
        EXPECT_EQ(f.first.length, e.length);
        EXPECT_EQ(f.first.line, e.line);
        EXPECT_EQ(f.first.column, e.column);
        EXPECT_EQ(lines.OffsetOf({f.first.line, f.first.column}), f.first.offset);
      }
    }
  }
  // The first and the very last character.
  EXPECT_EQ(Search(lines, {"Xstart", true, false}).first.offset, 0);
  EXPECT_EQ(Search(lines, {"endZ", true, false}).first.offset, all.size() - 4);
}

TEST(Finder, FoldsThatChangeLengthAndLineBreaksDoNotMatch) {
  LineStore lines(Small());
  FillMixed(lines);
  // ß folds to itself in simple folding: "ss" is another text. µ, the micro
  // sign, folds to μ outside the code page, and is found in a narrow block
  // as in a wide one.
  lines.Insert(lines.End(), u"\nStrasse \u00b5s");
  for (const Query& q : {Query{"strasse", false, false}, Query{"\u03bcs", false, false},
                         Query{"\u03bcs", false, true}, Query{"\u039cS", false, false},
                         Query{"\u03bcs", true, false}, Query{"Read\nRead", false, false},
                         Query{"", false, false}}) {
    SCOPED_TRACE(q.text.toStdString());
    const Found f = Search(lines, q);
    const std::vector<Expected> want = Reference(lines.All(), q);
    EXPECT_EQ(f.count, static_cast<qsizetype>(want.size()));
  }
  EXPECT_EQ(Search(lines, {"Read\nRead", false, false}).count, 0);
  // A snapshot without blocks has nothing to find.
  FinderInbox inbox;
  Finder finder(inbox.Post(), 1);
  const Found nothing = Outcome(inbox.Wait(finder.Start(
      {"Read", false, false}, std::make_shared<const Snapshot>(), 0, Direction::Forward)));
  EXPECT_EQ(nothing.state, Update::State::Done);
  EXPECT_EQ(nothing.count, 0);
}

TEST(Finder, RegularExpressionsMatchLineByLine) {
  LineStore lines(Small());
  FillMixed(lines);
  const QString all = lines.All();
  const Query queries[] = {
      {"^Read", true, true},
      {"B\\.$", true, true},
      {"^read \\d+b\\.$", false, true},
      {"\\d+", true, true},
      {"^$", true, true},  // empty matches are skipped
      {"(?<!Read )\\d{3}", true, true},
      {"\\ACaf", true, true},
      {"Z\\z", true, true},
      {"caf\u00c9|\u03c9", false, true},
      {"\\n", true, true},  // no line holds a break
      {"[^x]+", true, true},
      // ASCII alone: run on code page 1252 bytes as Latin-1, where . and
      // [^ ] take a high character as one.
      {"caf. caf.", false, true},
      {"[^ ]+ line", true, true},
      {"\\bline\\b \\d+$", true, true},
      // Characters beyond ASCII: in UTF-8, the offsets mapped back, also
      // past surrogate pairs.
      {"\u0160.\\w", true, true},
      {"\u0178|\u00ff", false, true},
      {"\U00010400\\s\U00010428 \\S+", true, true},
      {"\\S+ \\d+$", true, true},
      // A leading ^ alone, or one alternative's.
      {"^(Read|Error) \\d", true, true},
      {"^Caf|line \\d", true, true},
      {"^[^]|x]\\S+ [|]", true, true},
      // Inline flags: each line alone.
      {"(?i)STRA\u00dfE \\d", true, true},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.text.toStdString());
    const std::vector<Expected> want = Reference(all, q);
    const Found f = Search(lines, q, all.size() / 2);
    EXPECT_EQ(f.count, static_cast<qsizetype>(want.size()));
    EXPECT_EQ(f.countOfBlocks, f.count);
    if (want.empty()) continue;
    const Expected e = FirstFrom(want, all.size() / 2, Direction::Forward);
    EXPECT_EQ(f.first.offset, e.offset);
    EXPECT_EQ(f.first.length, e.length);
  }
  const Found bad = Search(lines, {"(unclosed", true, true});
  EXPECT_EQ(bad.state, Update::State::Invalid);
  EXPECT_FALSE(bad.error.isEmpty());
}

// Expressions a backtracking engine gives up on: each is found where it is,
// or, where only a backtracker runs it, the search says it gave up and on
// which line. Never "nothing there".
TEST(Finder, AnExpressionTheEngineGivesUpOnIsFoundOrToldAsSuch) {
  LineStore lines(Small());
  for (int i = 0; i < 40; ++i) lines.Insert(lines.End(), QStringLiteral("Reading\u2026\n"));
  lines.Insert(lines.End(), QStringLiteral("Error 1167d from AWU_GenericBulkIn.\n"));
  lines.Insert(lines.End(), QString(40, u'x') + QStringLiteral(" xxy\n"));
  for (int i = 0; i < 40; ++i) lines.Insert(lines.End(), QStringLiteral("Reading\u2026\n"));
  const qsizetype error = lines.OffsetOf({40, 0}), xs = lines.OffsetOf({41, 0});
  const struct {
    const char* pattern;
    qsizetype count, offset, length;
  } found[] = {{"(.*)*\\d{3}", 1, error, 10}, {"(x+x+)+y", 1, xs + 41, 3}};
  for (const auto& c : found) {
    SCOPED_TRACE(c.pattern);
    const Found f = Search(lines, {c.pattern, true, true});
    EXPECT_EQ(f.state, Update::State::Done);
    EXPECT_EQ(f.count, c.count);
    EXPECT_EQ(f.first.offset, c.offset);
    EXPECT_EQ(f.first.length, c.length);
  }
  // Lookahead is the backtracker's alone: where it gives up, the search
  // ends and says where.
  const Found gaveUp = Search(lines, {"(x+x+)+(?=y)", true, true});
  EXPECT_EQ(gaveUp.state, Update::State::Failed);
  EXPECT_TRUE(gaveUp.error.contains(QStringLiteral("too complex")) &&
              gaveUp.error.contains(QStringLiteral("line 42")))
      << gaveUp.error.toStdString();
}

// The text of a snapshot's block, as a search reads it.
QString BlockText(const Snapshot& snap, std::size_t b) {
  logfield::BlockReader reader;
  const std::optional<logfield::LineView> text = reader.Text(snap, b);
  EXPECT_TRUE(text.has_value());
  return text ? text->toString() : QString();
}

// The search reads each block alone; that holds because a line never spans
// two blocks, whatever edits made them, and a snapshot keeps its text while
// the log goes on.
TEST(Finder, ASnapshotIsTheTextInBlocksOfWholeLines) {
  LineStore lines(Small());
  FillMixed(lines);
  lines.Insert({3, 2}, u"a\nb\nc\nd\ne\nf");
  lines.Remove({10, 1}, {30, 2});
  lines.AppendRepeated(u"Read 200B.", 50);
  lines.Insert({5, 0}, u"\u03a9\n");
  const QString before = lines.All();
  const Snapshot snap = lines.TakeSnapshot();
  lines.Insert({1, 1}, u"changed after");
  lines.Insert(lines.End(), u"\nappended after");

  QString joined;
  qsizetype line = 0;
  for (std::size_t b = 0; b < snap.blocks.size(); ++b) {
    const Snapshot::Block& blk = snap.blocks[b];
    SCOPED_TRACE("block " + std::to_string(b));
    const QString text = BlockText(snap, b);
    EXPECT_EQ(text.size(), blk.units);
    EXPECT_EQ(text.count(u'\n') + 1, blk.lines);
    EXPECT_EQ(blk.first, line);
    if (b > 0) joined += u'\n';
    EXPECT_EQ(blk.offset, joined.size());
    joined += text;
    line += blk.lines;
  }
  EXPECT_EQ(joined, before);
  EXPECT_EQ(line, snap.lines);
  EXPECT_EQ(snap.size, before.size());
}

// A log of a known make-up: blocks of copies share one compressed text.
TEST(Finder, CountsAKnownLog) {
  LineStore lines;
  lines.AppendRepeated(u"Read 200B.", 300000);
  lines.Insert(lines.End(), u"Error 1167 from AWU_GenericBulkIn.\n");
  lines.AppendRepeated(u"Reading...", 100000);
  const Found all = Search(lines, {"read", false, false});
  EXPECT_EQ(all.count, 400000);
  EXPECT_EQ(all.countOfBlocks, 400000);
  const Found error = Search(lines, {"error 1167", false, false}, 0);
  EXPECT_EQ(error.count, 1);
  EXPECT_EQ(error.first.line, 300000);
  EXPECT_EQ(error.first.column, 0);
  // From past it, forward, it is found by wrapping around; backward directly.
  const qsizetype end = lines.Size();
  EXPECT_EQ(Search(lines, {"error 1167", false, false}, end).first.line, 300000);
  EXPECT_EQ(Search(lines, {"error 1167", false, false}, end, Direction::Backward).first.line,
            300000);
  // Its place among all matches, and the overview's rows, from the counts
  // per block: the first "Read" after it is the 300,001st.
  const Found reads = Search(lines, {"read", false, false}, lines.OffsetOf({300001, 0}));
  EXPECT_EQ(reads.first.line, 300001);
  EXPECT_EQ(reads.counts.Total(), 400000);
  EXPECT_EQ(reads.counts.IndexOf(reads.first), 300001);
  const std::vector<bool> strip = error.counts.Rows(100, lines.Count());
  const auto row = static_cast<std::size_t>(300000 * 100 / lines.Count());
  EXPECT_TRUE(strip[row]);
  for (std::size_t r = 0; r < strip.size(); ++r) {
    // Its block of 4,096 lines spans a row or two.
    if (strip[r]) {
      EXPECT_TRUE(r + 1 >= row && r <= row + 1) << r;
    }
  }
  const std::vector<bool> everywhere = reads.counts.Rows(100, lines.Count());
  EXPECT_EQ(std::count(everywhere.begin(), everywhere.end(), true), 100);
}

TEST(Finder, ANewQueryCancelsTheRunningOne) {
  LineStore lines;
  lines.AppendRepeated(u"Read 200B.", 1000000);
  const auto snap = std::make_shared<const Snapshot>(lines.TakeSnapshot());
  FinderInbox inbox;
  Finder finder(inbox.Post(), 1);
  // A million lines by regular expression on one thread take far longer
  // than the next call.
  const std::uint64_t slow = finder.Start({"R.a+d \\d+B", true, true}, snap, 0, Direction::Forward);
  const std::uint64_t quick = finder.Start({"200B", true, false}, snap, 0, Direction::Forward);
  const Found second = Outcome(inbox.Wait(quick));
  EXPECT_EQ(second.state, Update::State::Done);
  EXPECT_EQ(second.count, 1000000);
  const std::vector<Update> first = inbox.Wait(slow);
  EXPECT_EQ(first.back().state, Update::State::Cancelled);
  EXPECT_LT(first.back().count, 1000000);
  // Nothing of the cancelled search comes after its last word.
  EXPECT_EQ(inbox.Wait(slow).size(), first.size());
  const std::size_t ended = inbox.Wait(quick).size();
  finder.Cancel();  // nothing running: no update
  EXPECT_EQ(inbox.Wait(quick).size(), ended);

  // Next of the same query goes first and leaves the count running; Next
  // of another query stops it.
  const Query q{"200b", false, false};
  const std::uint64_t count = finder.Start(q, snap, 0, Direction::Forward);
  const std::uint64_t step = finder.Next(q, snap, 25, Direction::Forward);
  EXPECT_EQ(Outcome(inbox.Wait(step)).first.offset, 27);  // line 2, column 5
  const Found counted = Outcome(inbox.Wait(count));
  EXPECT_EQ(counted.state, Update::State::Done);
  EXPECT_EQ(counted.count, 1000000);
  const std::uint64_t other =
      finder.Start({"R.a+d \\d+B", true, true}, snap, 0, Direction::Forward);
  finder.Next(q, snap, 0, Direction::Forward);
  EXPECT_EQ(inbox.Wait(other).back().state, Update::State::Cancelled);
}

// The search sees the log as it was when it started; Next reaches what was
// appended since.
TEST(Finder, ASearchWhileAppendsArriveSeesItsSnapshotAndNextTheTail) {
  LineStore lines(Small());
  lines.AppendRepeated(u"Read 200B.", 20000);
  lines.Insert(lines.End(), u"Error 7 early\n");
  lines.AppendRepeated(u"Read 200B.", 20000);
  FinderInbox inbox;
  Finder finder(inbox.Post(), 2);
  const Query q{"error", false, false};
  const auto snap = std::make_shared<const Snapshot>(lines.TakeSnapshot());
  const std::uint64_t id = finder.Start(q, snap, 0, Direction::Forward);
  for (int i = 0; i < 2000; ++i) {
    lines.Insert(lines.End(), i % 100 == 0 ? u"Error 9 late\n" : u"Reading...\n");
  }
  const Found f = Outcome(inbox.Wait(id));
  EXPECT_EQ(f.count, 1);
  EXPECT_EQ(f.first.line, 20000);

  // Next from behind the match, in the log as it is now: the first late
  // error, in blocks the counting search never saw.
  const auto now = std::make_shared<const Snapshot>(lines.TakeSnapshot());
  const qsizetype after = f.first.offset + f.first.length;
  const Found next = Outcome(inbox.Wait(finder.Next(q, now, after, Direction::Forward)));
  EXPECT_EQ(next.state, Update::State::Done);
  EXPECT_EQ(next.first.line, 40001);
  EXPECT_EQ(next.first.offset, lines.OffsetOf({40001, 0}));
  // Previous from there goes back to the early one; Next from the last
  // late one wraps around to it.
  const Found previous =
      Outcome(inbox.Wait(finder.Next(q, now, next.first.offset, Direction::Backward)));
  EXPECT_EQ(previous.first.line, 20000);
  const Found wrapped = Outcome(
      inbox.Wait(finder.Next(q, now, lines.OffsetOf({40001 + 1900, 1}), Direction::Forward)));
  EXPECT_EQ(wrapped.first.line, 20000);
  // Not found at all.
  const Found none =
      Outcome(inbox.Wait(finder.Next({"absent", false, false}, now, 0, Direction::Forward)));
  EXPECT_EQ(none.state, Update::State::Done);
  EXPECT_FALSE(none.first.found());
}

}  // namespace
