#include <find/Finder.h>
#include <find/Matcher.h>
#include <text/BlockReader.h>
#include <text/Summary.h>

#include "../text/RandomEdits.h"
#include "../text/SnapshotTesting.h"

#include "FinderInbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>

namespace {

using logfield::Direction;
using logfield::Finder;
using logfield::LineStore;
using logfield::Match;
using logfield::Matcher;
using logfield::MatchScratch;
using logfield::PairSummary;
using logfield::Query;
using logfield::SnapshotTesting;
using logfield::Update;
using Snapshot = LineStore::Snapshot;

// What the view gets of a search: its end, count, first match and the
// blocks with matches (the overview strip's rows), in the order told.
struct Found {
  Update::State state = Update::State::Running;
  qsizetype count = 0;
  Match first;
  std::map<std::size_t, qsizetype> blocks;
  std::size_t blocksDone = 0;
  friend bool operator==(const Found&, const Found&) = default;
};

std::ostream& operator<<(std::ostream& os, const Found& f) {
  os << "state " << static_cast<int>(f.state) << " count " << f.count << " first " << f.first.offset
     << "+" << f.first.length << " line " << f.first.line << " rank " << f.first.rank
     << " blocks {";
  for (const auto& [b, n] : f.blocks) os << b << ":" << n << " ";
  return os << "} done " << f.blocksDone;
}

// Two finders over the same snapshots: one passes blocks by on their
// summaries, the other reads every block.
class Searches {
 public:
  Searches() { full_.UseSummaries(false); }

  Found Run(Finder& finder, const Query& q, const std::shared_ptr<const Snapshot>& snap,
            qsizetype from, Direction d) {
    const std::vector<Update> updates = inbox_.Take(finder.Start(q, snap, from, d));
    Found f;
    for (const Update& u : updates) {
      for (const Update::BlockCount& c : u.counts) {
        EXPECT_TRUE(f.blocks.emplace(c.block, c.count).second) << "block told twice";
      }
    }
    f.state = updates.back().state;
    f.count = updates.back().count;
    f.first = updates.back().first;
    f.blocksDone = updates.back().blocksDone;
    return f;
  }
  Found Skipping(const Query& q, const std::shared_ptr<const Snapshot>& snap, qsizetype from = 0,
                 Direction d = Direction::Forward) {
    return Run(skipping_, q, snap, from, d);
  }
  Found Full(const Query& q, const std::shared_ptr<const Snapshot>& snap, qsizetype from = 0,
             Direction d = Direction::Forward) {
    return Run(full_, q, snap, from, d);
  }
  // Next from a place, which stops at its match.
  Match Next(bool summaries, const Query& q, const std::shared_ptr<const Snapshot>& snap,
             qsizetype from, Direction d) {
    Finder& finder = summaries ? skipping_ : full_;
    return inbox_.Take(finder.Next(q, snap, from, d)).back().first;
  }

 private:
  FinderInbox inbox_;
  Finder skipping_{inbox_.Post(), 2};
  Finder full_{inbox_.Post(), 2};
};

std::string Describe(const Query& q) {
  return (q.regex ? "regex " : "literal ") + q.text.toStdString() +
         (q.matchCase ? " (match case)" : " (any case)");
}

// A sealed block's summary made again from its text.
PairSummary Remade(logfield::BlockReader& reader, const Snapshot& snap, std::size_t b) {
  const std::optional<logfield::LineView> text = reader.Text(snap, b);
  EXPECT_TRUE(text.has_value());
  if (!text) return PairSummary::Everything();
  return text->isWide ? PairSummary::OfWide(
                            {text->wide.utf16(), static_cast<std::size_t>(text->wide.size())})
                      : PairSummary::OfNarrow(text->narrow);
}

// Whether a block whose whole text is `text` may hold a match, as the search
// asks it.
bool MayMatch(const QString& text, const Query& q) {
  const Matcher matcher(q);
  MatchScratch scratch;
  bool narrow = true;
  for (QChar c : text) {
    unsigned char byte = 0;
    narrow = narrow && logfield::cp1252::Encode(c.unicode(), byte);
  }
  if (!narrow) {
    const PairSummary s = PairSummary::OfWide(
        {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())});
    return matcher.MayMatch(s, true, scratch);
  }
  std::string bytes;
  for (QChar c : text) {
    unsigned char byte = 0;
    logfield::cp1252::Encode(c.unicode(), byte);
    bytes.push_back(static_cast<char>(byte));
  }
  return matcher.MayMatch(PairSummary::OfNarrow(bytes), false, scratch);
}

TEST(Summary, RulesOutOnlyBlocksThatCannotHoldAMatch) {
  const QString reads = "Reading\u2026\nRead 512 bytes.\nReading\u2026\nRead 512 bytes.";
  const QString error = reads + "\nError 1167 from AWU_GenericBulkIn.";
  const QString greek = "\u03a9mega \U00010400 stra\u00dfe\nK\u212a \u017f";
  const struct Case {
    const QString& text;
    Query q;
    bool may;
  } cases[] = {
      {reads, {"Error 1167", false, false}, false},
      {error, {"Error 1167", false, false}, true},
      {error, {"eRROR 1167", false, false}, true},
      {error, {"eRROR 1167", true, false}, true},  // folded: case is the block's to tell
      {error, {"Error 1168", true, false}, false},
      {error, {"1167 from", true, false}, true},
      {reads, {"Read 512", true, false}, true},
      {reads, {"bytes.\nRead", true, false}, false},  // a literal with a break matches nothing
      {reads, {"R", true, false}, true},              // one character has no pair
      {reads, {"\u03c9mega", false, false}, false},   // no 1252 byte for ω: no narrow block
      {greek, {"\u03c9MEGA", false, false}, true},
      {greek, {"\u03c9mega", true, false}, true},
      {greek, {"\u03c9mego", false, false}, false},
      {greek, {"\U00010428", false, false}, true},  // Deseret: surrogates that fold
      {greek, {"\U00010428 ", false, false}, true},
      {greek, {"STRA\u00dfE", false, false}, true},
      {greek, {"\u212ak", false, false}, true},  // Kelvin sign folds to k
      // Expressions: the fragments every match holds.
      {reads, {"Error 11[0-9]8", false, true}, false},
      {error, {"Error 11[0-9]7", false, true}, true},
      {error, {"ERROR 11[0-9]7", true, true}, true},  // its filter lowercases; the summary folds
      {reads, {"Read|Error", true, true}, true},
      {reads, {"Fault|Error", true, true}, false},
      {reads, {"[0-9]+", true, true}, true},  // no fragment: every block
      {reads, {"(?i)BYTES", true, true}, true},
      {reads, {"^Fault", true, true}, false},
      {greek, {"k\u212a", false, true}, true},  // not ASCII: every block
      {greek, {"(?i)kk", true, true}, true},    // RE2 folds K to k too
      {greek, {"ss", false, true}, false},      // ſ folds to s, but there is one
      {reads, {"(a)\\1", true, true}, true},    // the backtracker's: every block
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MayMatch(c.text, c.q), c.may) << Describe(c.q);
  }
}

// Lines of words with letters that fold, in both forms of block.
QString RandomLine(std::mt19937& random, bool wide) {
  static const QStringList narrowWords = {
      "Read",         "read", "ERROR", "error", "Caf\u00e9", "CAF\u00c9", "\u00ff", "\u0178",
      "\u0160\u0161", "1167", "1108",  "ab",    "ba",        "x",         "ss",     "\u00df"};
  static const QStringList wideWords = {"\u03a9mega", "\u03c9", "\U00010400",
                                        "\U00010428", "\u212a", "\u017f"};
  QString line;
  const int words = static_cast<int>(random() % 4);
  for (int w = 0; w < words; ++w) {
    const bool pickWide = wide && random() % 4 == 0;
    const QStringList& from = pickWide ? wideWords : narrowWords;
    if (!line.isEmpty() && random() % 3 != 0) line += u' ';
    line += from[static_cast<qsizetype>(random() % static_cast<unsigned>(from.size()))];
  }
  return line;
}

// A substring of the text from a random place, often across a line's end.
QString Piece(const QString& all, qsizetype at, std::mt19937& random) {
  const auto n = static_cast<qsizetype>(1 + random() % 9);
  return all.mid(std::clamp<qsizetype>(at, 0, all.size() - 1), n);
}

// An expression made from a piece: with a class, a dot, anchors, an
// alternative, or case folding of its own; none where the piece has
// characters an expression would read as syntax.
std::optional<QString> ExpressionOf(const QString& piece, std::mt19937& random) {
  for (QChar c : piece) {
    if (!c.isLetterOrNumber() && c != u' ') return std::nullopt;
  }
  QString p = piece;
  switch (random() % 7) {
    case 0:
      if (p.size() > 2) p.replace(p.size() / 2, 1, "[0-9a-z]");
      break;
    case 1:
      if (p.size() > 2) p.replace(1, 1, ".");
      break;
    case 2:
      p = "^" + p;
      break;
    case 3:
      p += "$";
      break;
    case 4:
      p = p + "|zz" + p.left(1);
      break;
    case 5:
      p = "(?i)" + p;
      break;
    default:
      p = "\\b" + p;
      break;
  }
  return p;
}

// The queries of a text: pieces from anywhere, from the first and last lines
// of its blocks and across the breaks between them, as literals and as
// expressions, matching case and not.
std::vector<Query> QueriesOf(const QString& all, const Snapshot& snap, std::mt19937& random,
                             int count) {
  std::vector<qsizetype> starts;
  for (int i = 0; i < count; ++i) starts.push_back(static_cast<qsizetype>(random() % all.size()));
  for (const Snapshot::Block& b : snap.blocks) {
    starts.push_back(b.offset);                // its first line
    starts.push_back(b.offset + b.units - 2);  // its last line's end
    starts.push_back(b.offset + b.units - 1);  // across the break to the next block
  }
  std::vector<Query> queries;
  for (qsizetype at : starts) {
    const QString piece = Piece(all, at, random);
    if (piece.isEmpty()) continue;
    const bool matchCase = random() % 2 == 0;
    queries.push_back({piece, matchCase, false});
    if (const auto re = ExpressionOf(piece, random)) queries.push_back({*re, matchCase, true});
  }
  for (const char* fixed : {"Error 11[0-9]8", "[0-9]+", "caf\u00e9|\u03c9", "(?i)K\u212a"}) {
    queries.push_back({fixed, false, true});
    queries.push_back({fixed, true, true});
  }
  return queries;
}

LineStore::Limits SmallBlocks() {
  LineStore::Limits l;
  l.blockLines = 6;
  l.blockUnits = 120;
  l.spareOpen = 1;
  l.cacheBlocks = 2;
  return l;
}

// Sealed blocks in both forms whose summaries rule out what they cannot hold.
void Fill(LineStore& lines, std::mt19937& random, int count) {
  for (int i = 0; i < count; ++i) {
    // Wide words in the second half only: appends keep a block's buffers
    // for the next one, and with them their form.
    const bool wide = i >= count / 2;
    lines.Insert(lines.End(), RandomLine(random, wide) + u'\n');
  }
}

TEST(Summary, SkippingFindsWhatReadingEveryBlockFinds) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 random(seed);
    LineStore lines(SmallBlocks());
    Fill(lines, random, 400);
    const QString all = lines.All();
    const auto snap = std::make_shared<const Snapshot>(lines.TakeSnapshot());
    int sealedNarrow = 0, sealedWide = 0;
    for (const Snapshot::Block& b : snap->blocks) {
      sealedNarrow += b.Summary() && !b.Wide();
      sealedWide += b.Summary() && b.Wide();
    }
    ASSERT_GT(sealedNarrow, 10);
    ASSERT_GT(sealedWide, 10);

    Searches searches;
    const std::vector<Query> queries = QueriesOf(all, *snap, random, 60);
    std::size_t ruledOut = 0, sealed = 0, found = 0;
    MatchScratch scratch;
    for (const Query& q : queries) {
      SCOPED_TRACE(Describe(q) + " seed " + std::to_string(seed));
      const Matcher matcher(q);
      for (const Snapshot::Block& b : snap->blocks) {
        if (!b.Summary()) continue;
        ++sealed;
        ruledOut += !matcher.MayMatch(*b.Summary(), b.Wide(), scratch);
      }
      const qsizetype from = static_cast<qsizetype>(random() % all.size());
      const Direction d = random() % 2 ? Direction::Forward : Direction::Backward;
      const Found full = searches.Full(q, snap, from, d);
      ASSERT_EQ(full.state, Update::State::Done);
      found += full.count > 0;
      EXPECT_EQ(searches.Skipping(q, snap, from, d), full);
      EXPECT_EQ(searches.Next(true, q, snap, from, d), searches.Next(false, q, snap, from, d));
    }
    // The mix does what it is for: many queries find something, and many
    // blocks are passed by.
    EXPECT_GT(found, queries.size() / 4);
    EXPECT_GT(ruledOut, sealed / 4);
  }
}

TEST(Summary, ASummaryThatSaysMaybeFindsEverythingAndOneThatSaysNoIsPassedBy) {
  std::mt19937 random(7);
  LineStore lines(SmallBlocks());
  Fill(lines, random, 300);
  // An edit opens a sealed block again.
  lines.Insert({10, 0}, u"read ");
  const Snapshot real = lines.TakeSnapshot();
  Snapshot maybe = real, no = real;
  std::size_t open = 0;
  for (std::size_t b = 0; b < real.blocks.size(); ++b) {
    if (!real.blocks[b].Summary()) {
      ++open;
      continue;
    }
    maybe.blocks.Replace(b,
                         SnapshotTesting::WithSummary(real.blocks[b], PairSummary::Everything()));
    no.blocks.Replace(b, SnapshotTesting::WithSummary(real.blocks[b], PairSummary()));
  }
  ASSERT_GE(open, 2u);
  const auto realSnap = std::make_shared<const Snapshot>(real);
  const auto maybeSnap = std::make_shared<const Snapshot>(maybe);
  const auto noSnap = std::make_shared<const Snapshot>(no);
  Searches searches;
  // Whether a summary that says no to every pair rules the query out.
  const struct {
    Query q;
    bool passedBy;
  } cases[] = {
      {{"read", false, false}, true},       {{"Caf\u00e9 ", true, false}, true},
      {{"\U00010428", false, false}, true}, {{"11[0-9]8", false, true}, true},
      {{"\u03c9", false, false}, false},  // one character: no pair to miss
      {{"^\\w+$", true, true}, false},    // no fragment
  };
  for (const auto& [q, passedBy] : cases) {
    SCOPED_TRACE(Describe(q));
    const Found full = searches.Full(q, realSnap);
    ASSERT_GT(full.count, 0);
    EXPECT_EQ(searches.Skipping(q, maybeSnap), full);
    // Said no to: only the open blocks are read, and what they hold found.
    const Found none = searches.Skipping(q, noSnap);
    qsizetype inOpen = 0;
    for (const auto& [b, n] : full.blocks) {
      if (!real.blocks[b].Summary()) inOpen += n;
    }
    ASSERT_LT(inOpen, full.count);
    EXPECT_EQ(none.count, passedBy ? inOpen : full.count);
    EXPECT_EQ(none.state, Update::State::Done);
    EXPECT_EQ(none.blocksDone, real.blocks.size());
  }
}

TEST(Summary, SealedBlocksSummariseTheirTextAfterEveryKindOfEdit) {
  const QString pieces[] = {"Read 512 bytes.",           "Error 1167 \u03a9",
                            "caf\u00e9\r\nCAF\u00c9",    "\U00010400x\n\u212a",
                            "a\nb\nc\nd\ne\nf\ng\nh\ni", "\u0178\u00ff"};
  LineStore lines(logfield::test::SmallBlocks());
  logfield::test::Model model;
  model.text = lines.All();
  logfield::BlockReader reader;
  Searches searches;
  logfield::test::RandomEdits(lines, model, pieces, 600, 11, [&](int step, std::mt19937& random) {
    const auto snap = std::make_shared<const Snapshot>(lines.TakeSnapshot());
    for (std::size_t b = 0; b < snap->blocks.size(); ++b) {
      const PairSummary* s = snap->blocks[b].Summary();
      if (s) {
        ASSERT_EQ(*s, Remade(reader, *snap, b)) << "block " << b << " step " << step;
      }
    }
    if (step % 50 != 0) return;
    const QString all = lines.All();
    for (const Query& q : QueriesOf(all, *snap, random, 10)) {
      SCOPED_TRACE(Describe(q) + " step " + std::to_string(step));
      EXPECT_EQ(searches.Skipping(q, snap), searches.Full(q, snap));
    }
  });
  lines.Clear();
  lines.Insert({}, u"after a clear\nError 1167\n");
  const auto snap = std::make_shared<const Snapshot>(lines.TakeSnapshot());
  EXPECT_EQ(searches.Skipping({"error 1167", false, false}, snap).count, 1);
}

}  // namespace
