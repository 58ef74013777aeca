// The filter on the search's threads: the lines a query matches (or does
// not) in a range of a snapshot, checked against the lines worked out one
// by one with QString, in logs of every kind of block.
#include <find/Finder.h>
#include <text/LineSet.h>

#include "FinderInbox.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>

namespace {

using logfield::Finder;
using logfield::LineSet;
using logfield::LineStore;
using logfield::Query;
using logfield::Update;
using Snapshot = LineStore::Snapshot;

// Blocks of at most 16 lines, so that a log of a few hundred lines spans many blocks and a range
// often starts or ends inside one.
LineStore::Limits Small() {
  LineStore::Limits l;
  l.blockLines = 16;
  l.blockUnits = 600;
  l.spareOpen = 2;
  l.cacheBlocks = 2;
  return l;
}

// A filter's outcome in one piece. Its lines are numbers in the whole log, not relative to the
// start of the range.
struct Filtered {
  Update::State state = Update::State::Running;
  std::vector<qsizetype> lines;
  qsizetype judged = 0;
  QString error;
};

// Puts the runs of every update into a set, as the view does, and checks
// that they come in order and that judged only grows.
Filtered Collect(const std::vector<Update>& updates, LineSet& set) {
  // The set may already hold the lines of an earlier pass: this pass's runs must then start after
  // them, and f.lines lists both passes' lines. The judged count is tracked for this pass alone.
  Filtered f;
  for (const Update& u : updates) {
    EXPECT_GE(u.judged, f.judged);
    f.judged = u.judged;
    for (const logfield::LineRun& run : u.runs) {
      EXPECT_GT(run.first, set.Last());
      set.Append(run);
    }
  }
  for (qsizetype i = 0; i < set.Count(); ++i) f.lines.push_back(set.At(i));
  // The last update carries the final state and error, so there must be at least one update.
  f.state = updates.back().state;
  f.error = updates.back().error;
  return f;
}

// Runs one filter over the lines from "from" up to but not including "to", and blocks until it has
// ended. The snapshot is taken here, so the lines judged are those the store holds at the call.
Filtered Filter(Finder& finder, FinderInbox& inbox, const LineStore& lines, const Query& q,
                qsizetype from, qsizetype to, bool invert, LineSet& set) {
  const auto snap = std::make_shared<const Snapshot>(lines.TakeSnapshot());
  return Collect(inbox.Wait(finder.Filter(q, snap, from, to, invert)), set);
}

// The plain model: each line on its own.
std::vector<qsizetype> Model(const QStringList& lines, const Query& q, qsizetype from, qsizetype to,
                             bool invert) {
  std::vector<qsizetype> out;
  const QRegularExpression re(q.text, q.matchCase ? QRegularExpression::NoPatternOption
                                                  : QRegularExpression::CaseInsensitiveOption);
  for (qsizetype l = from; l < to; ++l) {
    const bool hit =
        q.regex ? re.match(lines[l]).hasMatch()
                : lines[l].contains(q.text, q.matchCase ? Qt::CaseSensitive : Qt::CaseInsensitive);
    // Showing keeps the hits, hiding keeps the misses: a hit with invert set is dropped, a miss
    // with it is kept.
    if (hit != invert) out.push_back(l);
  }
  return out;
}

// Joins up to three words with spaces. No word holds a line break, so one call makes one line; no
// words at all, or the empty word alone, make an empty one. The snowman lies outside code page
// 1252, so some blocks have to be wide.
QString RandomLine(std::mt19937& random) {
  static const char16_t* const kWords[] = {
      u"Read 40B.",  u"Reading...", u"Error 1167 in AWU_GenericBulkIn",
      u"read 512B.", u"ERROR",      u"Abort pipe",
      u"café",       u"Café ÉTÉ",   u"snow ☃ 40B",
      u"\t",         u"",           u"0x1F"};
  QString line;
  const int words = static_cast<int>(random() % 4);
  for (int w = 0; w < words; ++w) {
    if (w > 0) line += u' ';
    line += QString::fromUtf16(kWords[random() % std::size(kWords)]);
  }
  return line;
}

TEST(Filter, ShowsWhatAPlainModelShowsForRandomLogsAndQueries) {
  const Query kQueries[] = {
      {"Read", false, false},
      {"read", true, false},
      {"40B", false, false},
      {"café", false, false},
      {"ÉTÉ", false, false},
      {"☃", true, false},
      {"\t", true, false},
      {"^Read", false, true},
      {"[0-9]+B\\.$", true, true},
      {"Err(or)? 1", false, true},
      {"é", false, true},
      {"pipe|snow", false, true},
      {"not in the log", false, false},
  };
  // A fixed seed gives the same logs and ranges in each run, so a round that fails can be
  // repeated. Another call to random() anywhere before it changes all that follows.
  std::mt19937 random(7);
  FinderInbox inbox;
  Finder finder(inbox.Post(), 3);
  for (int round = 0; round < 6; ++round) {
    LineStore store(Small());
    QStringList lines;
    const int count = 1 + static_cast<int>(random() % 400);
    for (int i = 0; i < count; ++i) {
      lines << RandomLine(random);
      store.Insert(store.End(), lines.back() + u'\n');
    }
    lines << QString();  // the empty last line after the last break
    const qsizetype judged = store.Count() - 1;
    for (const Query& q : kQueries) {
      for (const bool invert : {false, true}) {
        qsizetype from = 0, to = judged;
        // About half the passes take a part of the log. With 10 lines and a start of 7, the end is
        // 7 + (0 to 3), so 7 to 10. The + 1 keeps the divisor above zero when the start is already
        // the end, and lets empty ranges occur.
        if (random() % 2) {
          from = static_cast<qsizetype>(random() % static_cast<unsigned>(judged + 1));
          to = from + static_cast<qsizetype>(random() % static_cast<unsigned>(judged - from + 1));
        }
        SCOPED_TRACE(testing::Message()
                     << "round " << round << ", query \"" << q.text.toStdString() << "\" case "
                     << q.matchCase << " regex " << q.regex << (invert ? ", hide" : ", show")
                     << ", lines " << from << " to " << to);
        LineSet set;
        const Filtered f = Filter(finder, inbox, store, q, from, to, invert, set);
        EXPECT_EQ(f.state, Update::State::Done);
        EXPECT_EQ(f.judged, to);
        EXPECT_EQ(f.lines, Model(lines, q, from, to, invert));
      }
    }
  }
}

TEST(Filter, LinesAppendedLaterAreJudgedFromWhereThePassEnded) {
  FinderInbox inbox;
  Finder finder(inbox.Post(), 2);
  LineStore store(Small());
  QStringList lines;
  std::mt19937 random(3);
  const auto append = [&](int n) {
    for (int i = 0; i < n; ++i) {
      lines << RandomLine(random);
      store.Insert(store.End(), lines.back() + u'\n');
    }
  };
  append(100);
  for (const bool invert : {false, true}) {
    const Query q{"40b", false, false};
    LineSet set;
    qsizetype judged = 0;
    for (int step = 0; step < 5; ++step) {
      const Filtered f = Filter(finder, inbox, store, q, judged, store.Count() - 1, invert, set);
      // The next pass starts at this one's judged, so going on after a failed pass would only give
      // misleading errors.
      ASSERT_EQ(f.state, Update::State::Done);
      judged = f.judged;
      EXPECT_EQ(f.lines, Model(lines, q, 0, judged, invert)) << "after step " << step;
      // At least one new line, so that each later pass has something to judge; up to 60 against
      // blocks of 16, so that a pass can start inside a block or cross several.
      append(1 + static_cast<int>(random() % 60));
    }
  }
}

TEST(Filter, EmptyResultsInvalidExpressionsAndEmptyQueries) {
  FinderInbox inbox;
  Finder finder(inbox.Post(), 2);
  LineStore store(Small());
  for (int i = 0; i < 50; ++i) store.Insert(store.End(), QStringLiteral("Read 40B.\n"));
  const qsizetype judged = store.Count() - 1;
  struct Case {
    Query query;
    bool invert;
    Update::State state;
    qsizetype shown;
  };
  // The expected numbers are written out because the model differs for the empty query: QString
  // finds an empty text in every line, while the filter is to show none. "Read (" has an unclosed
  // group.
  const Case cases[] = {
      {{"Error", false, false}, false, Update::State::Done, 0},
      {{"Error", false, false}, true, Update::State::Done, judged},
      {{"read 40b", false, false}, true, Update::State::Done, 0},
      {{"Read (", false, true}, false, Update::State::Invalid, 0},
      {{"", false, false}, false, Update::State::Done, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.text.toStdString());
    LineSet set;
    const Filtered f = Filter(finder, inbox, store, c.query, 0, judged, c.invert, set);
    EXPECT_EQ(f.state, c.state);
    EXPECT_EQ(static_cast<qsizetype>(f.lines.size()), c.shown);
    if (c.state == Update::State::Invalid) {
      EXPECT_FALSE(f.error.isEmpty());
    }
  }
}

TEST(Filter, LinesAreCountedRightInFullSizedBlocks) {
  // Matches thousands of lines apart, in blocks of both forms: the breaks
  // between them are counted in long runs.
  FinderInbox inbox;
  Finder finder(inbox.Post(), 2);
  for (const QString& filler : {QStringLiteral("Read 40B. "), QStringLiteral("Lesen ☃ ")}) {
    SCOPED_TRACE(filler.toStdString());
    // Default limits here, unlike the other random logs, so that the blocks reach their full size.
    LineStore store;
    QStringList lines;
    for (int i = 0; i < 30000; ++i) {
      lines << (i % 2711 == 7 || i == 29999 ? QStringLiteral("Error %1").arg(i)
                                            : filler + QString::number(i));
      store.Insert(store.End(), lines.back() + u'\n');
    }
    lines << QString();
    const Query q{"error", false, false};
    for (const bool invert : {false, true}) {
      LineSet set;
      const Filtered f = Filter(finder, inbox, store, q, 0, 30000, invert, set);
      EXPECT_EQ(f.lines, Model(lines, q, 0, 30000, invert));
    }
  }
}

TEST(Filter, ANewFilterReplacesTheOldAndACountGoesOnBeside) {
  FinderInbox inbox;
  Finder finder(inbox.Post(), 2);
  LineStore store;
  store.AppendRepeated(QStringLiteral("Read 40B."), 400000);
  const auto snap = std::make_shared<const Snapshot>(store.TakeSnapshot());
  // All three searches share one snapshot. This filter would show all 400,000 lines and the one
  // that replaces it none, so a mix-up of their updates would be seen.
  const std::uint64_t old = finder.Filter({"40B", false, false}, snap, 0, 400000, false);
  const std::uint64_t count =
      finder.Start({"40B", false, false}, snap, 0, logfield::Direction::Forward);
  const std::uint64_t now = finder.Filter({"Read", false, false}, snap, 0, 400000, true);
  // Only its end is required, not how it ended: it may be done before the new filter replaces it.
  inbox.Wait(old);
  // One match in each line: the full count shows that the filter started after it did not cut it
  // short.
  EXPECT_EQ(inbox.Wait(count).back().count, 400000);
  LineSet set;
  const Filtered f = Collect(inbox.Wait(now), set);
  EXPECT_EQ(f.state, Update::State::Done);
  EXPECT_TRUE(f.lines.empty());
}

}  // namespace
