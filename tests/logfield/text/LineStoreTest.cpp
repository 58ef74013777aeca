#include "RandomEdits.h"

#include <text/CodePage.h>
#include <text/LineStore.h>

#include <gtest/gtest.h>

#include <QStringList>

#include <cmath>
#include <random>

using logfield::LineStore;
namespace cp1252 = logfield::cp1252;
using logfield::LineView;
using logfield::Pos;
using logfield::StoreLimits;
using logfield::test::Model;
using logfield::test::RandomEdits;
using logfield::test::SmallBlocks;

namespace {

TEST(LineStore, AnEmptyTextIsOneEmptyLine) {
  LineStore lines;
  EXPECT_EQ(lines.Count(), 1);
  EXPECT_TRUE(lines.LastLineEmpty());
  EXPECT_EQ(lines.All(), QString());
  EXPECT_EQ(lines.End(), (Pos{0, 0}));
}

TEST(LineStore, BreaksOfEveryKindBecomeLines) {
  struct Case {
    QString inserted;
    QStringList lines;
  };
  const Case cases[] = {
      {"a\nb", {"a", "b"}},
      {"a\r\nb\rc", {"a", "b", "c"}},
      {QString("a") + QChar::ParagraphSeparator + "b", {"a", "b"}},
      {"\n\n", {"", "", ""}},
      {"x\r\n", {"x", ""}},
  };
  for (const Case& c : cases) {
    LineStore lines;
    const Pos end = lines.Insert({}, c.inserted);
    ASSERT_EQ(lines.Count(), c.lines.size()) << c.inserted.toStdString();
    for (qsizetype i = 0; i < lines.Count(); ++i) EXPECT_EQ(lines.Line(i), c.lines[i]);
    EXPECT_EQ(end, lines.End());
  }
}

// Characters of code page 1252 keep a block narrow; any other turns it wide,
// and both read back the same.
TEST(LineStore, EveryCharacterReadsBackAsWritten) {
  struct Case {
    char16_t ch;
    bool narrow;
  };
  const Case cases[] = {{u'A', true},    {0x2026, true},  {0x20AC, true},  {0x00E9, true},
                        {0x0081, true},  {0x009F, false}, {0x00A0, true},  {0x00FF, true},
                        {0x0178, true},  {0x0080, false}, {0x03A9, false}, {0x4E2D, false},
                        {0xFFFD, false}, {0x0100, false}};
  for (const Case& c : cases) {
    LineStore lines;
    const QString text = QString("Reading") + QChar(c.ch) + "\nnext";
    lines.Insert({}, text);
    EXPECT_EQ(!lines.View(0).isWide, c.narrow) << int(c.ch);
    EXPECT_EQ(lines.All(), text) << int(c.ch);
    unsigned char byte = 0;
    EXPECT_EQ(cp1252::Encode(c.ch, byte), c.narrow);
    if (c.narrow) {
      EXPECT_EQ(cp1252::Decode(byte), c.ch);
    }
  }
}

// A line outside the code page widens its own block only: the blocks after
// it, appended a line at a time or pasted at once, start narrow again, and
// one wide line later widens its block alone.
TEST(LineStore, OneWideLineWidensItsBlockAlone) {
  for (const bool pasted : {false, true}) {
    SCOPED_TRACE(pasted ? "pasted" : "appended");
    StoreLimits limits;
    limits.blockLines = 16;
    LineStore lines(limits);
    QString text;
    for (int i = 0; i < 100; ++i) {
      text += (i == 5 || i == 70 ? QString("wide \u4e2d %1\n") : QString("line %1\n")).arg(i);
      if (!pasted) lines.Insert(lines.End(), text.sliced(text.lastIndexOf(u'\n', -2) + 1));
    }
    if (pasted) lines.Insert({}, text);
    ASSERT_EQ(lines.All(), text);
    for (qsizetype i = 0; i < 100; ++i) {
      const bool nearWide = (i / 16 == 5 / 16) || (i / 16 == 70 / 16);
      if (!nearWide) {
        EXPECT_FALSE(lines.View(i).isWide) << "line " << i;
      }
    }
    EXPECT_TRUE(lines.View(5).isWide);
    EXPECT_TRUE(lines.View(70).isWide);
  }
}

TEST(LineStore, TheLastLineIsEmptyOnlyAfterABreak) {
  struct Case {
    QString text;
    bool empty;
  };
  for (const Case& c : {Case{"", true}, Case{"a", false}, Case{"a\n", true}, Case{"a\nb", false},
                        Case{"\n", true}}) {
    LineStore lines;
    lines.Insert({}, c.text);
    EXPECT_EQ(lines.LastLineEmpty(), c.empty) << c.text.toStdString();
  }
}

// Every UTF-16 code unit but the breaks reads back as written, and every
// byte decodes to a character that encodes back to it.
TEST(LineStore, EveryCodeUnitAndByteRoundTrips) {
  QString all;
  for (char32_t u = 0; u <= 0xFFFF; ++u) {
    if (u != u'\n' && u != u'\r' && u != 0x2029) all += QChar(static_cast<char16_t>(u));
  }
  LineStore lines;
  lines.Insert({}, all);
  EXPECT_EQ(lines.Count(), 1);
  EXPECT_EQ(lines.Line(0), all);
  for (int b = 0; b < 256; ++b) {
    unsigned char back = 0;
    ASSERT_TRUE(cp1252::Encode(cp1252::Decode(static_cast<unsigned char>(b)), back)) << b;
    EXPECT_EQ(back, b);
  }
}

// Appends, inserts and removals at random places against a plain string.
TEST(LineStore, EditsAnywhereMatchAPlainString) {
  const QString pieces[] = {
      "log line", "\n",       "x",  "two\nlines",
      "\u2026",   "\u03a9\n", "",   "\r\nend",
      "\n\n\n",   "a\tb",     "\t", "long line of many characters, longer than a block"};
  const StoreLimits limits = SmallBlocks();
  LineStore lines(limits);
  Model model;
  qsizetype mostSealed = 0;
  RandomEdits(lines, model, pieces, 20000, 7, [&](int step, std::mt19937& random) {
    mostSealed = std::max(mostSealed, lines.Memory().sealed);
    if (step % 250 == 0) {
      const qsizetype line = std::uniform_int_distribution<qsizetype>(0, lines.Count() - 1)(random);
      const Pos p{line, std::uniform_int_distribution<qsizetype>(0, lines.Length(line))(random)};
      ASSERT_EQ(lines.Line(p.line), model.text.split(u'\n')[p.line]) << step;
      ASSERT_EQ(lines.OffsetOf(p), model.Offset(p)) << step;
      ASSERT_EQ(lines.PosAt(model.Offset(p)), p) << step;
    }
    if (step % 1000 == 0 || step == 19999) {
      ASSERT_EQ(lines.All(), model.text) << step;
      ASSERT_EQ(lines.Count(), model.text.count('\n') + 1) << step;
      ASSERT_EQ(lines.Size(), model.text.size()) << step;
      ASSERT_EQ(lines.LastLineEmpty(), model.text.isEmpty() || model.text.endsWith('\n')) << step;
      const LineStore::Usage usage = lines.Memory();
      ASSERT_LE(usage.open, limits.spareOpen + 1) << step;
    }
  });
  EXPECT_GT(lines.Count(), 1000);
  EXPECT_GT(mostSealed, 100);  // most of the text went through compression
}

// A log as it grows for real, with the blocks of a real log: four workers'
// lines in the order the relay happens to bring them, now and then an
// error line and typed text. Read back whole, it is what was appended.
TEST(LineStore, ALongLogReadsBackWhole) {
  std::mt19937 random(11);
  LineStore lines;
  QString expected;
  for (int i = 0; i < 60000; ++i) {
    QString line;
    const int r = std::uniform_int_distribution<int>(0, 99)(random);
    if (r < 45) {
      line = "Reading\u2026";
    } else if (r < 90) {
      line = "Read 200B.";
    } else if (r < 98) {
      line = QString("Error %1d from AWU_GenericBulkIn.").arg(random() % 2000);
    } else {
      line = QString("typed \u00e9\u03a9 %1").arg(i);
    }
    lines.Insert(lines.End(), line + "\n");
    expected += line + "\n";
  }
  EXPECT_EQ(lines.All(), expected);
  EXPECT_EQ(lines.Count(), 60001);
  const LineStore::Usage usage = lines.Memory();
  EXPECT_GE(usage.sealed, 10);
  EXPECT_EQ(usage.open, 1);
  // Sealed, the text takes a small part of its characters.
  EXPECT_LT(usage.sealedBytes * 4, static_cast<std::size_t>(expected.size()));
}

// The copies a reader keeps of the blocks it read last are their own size
// and an eighth, however the blocks' sizes came and went: each block here
// a little longer than the one read into the same copy before it.
TEST(LineStore, UnpackedCopiesKeepTheirSize) {
  StoreLimits limits;
  limits.blockLines = 256;
  limits.cacheBlocks = 8;
  limits.spareOpen = 0;
  limits.repackAfter = -1;
  LineStore lines(limits);
  std::mt19937 random(5);
  constexpr int kBlocks = 48;
  for (int b = 0; b < kBlocks; ++b) {
    for (int i = 0; i < 256; ++i) {
      QString line = QString::number(random()) + u' ';
      line += QString(40 + b * 2, QChar(u'a' + static_cast<char16_t>(random() % 26)));
      lines.Insert(lines.End(), line + u'\n');
    }
  }
  // What the codec holds before any block is read: its contexts, its
  // scratch for sealing.
  const std::size_t unread = lines.Memory().cacheBytes;
  std::size_t largest = 0;
  for (int b = 0; b + 1 < kBlocks; ++b) {
    largest = std::max(largest, static_cast<std::size_t>(lines.Line(b * 256).size() + 1) * 256);
  }
  for (int round = 0; round < 2; ++round) {
    for (int b = 0; b + 1 < kBlocks; ++b) ASSERT_FALSE(lines.Line(b * 256 + 3).isEmpty());
  }
  // Eight copies of text, line ends and times at most the largest block's
  // and an eighth, and scratch for unpacking of about one block's bytes.
  const std::size_t copy = largest + largest / 8 + 256 * (sizeof(qsizetype) + sizeof(std::int64_t));
  EXPECT_LE(lines.Memory().cacheBytes - unread, 8 * copy + largest);
}

// Huge texts from repeated blocks: past 2^31 lines and past 2^31
// characters every position, length and offset still counts right.
TEST(LineStore, NothingStopsAt32Bits) {
  constexpr qsizetype kBig = (qsizetype{1} << 31) + 5;
  {
    LineStore lines;
    lines.Insert({}, u"first\n");
    lines.AppendRepeated(u"Reading\u2026", kBig);
    lines.Insert(lines.End(), u"last");
    ASSERT_EQ(lines.Count(), kBig + 2);
    const qsizetype perLine = 9;  // "Reading…" and its break
    EXPECT_EQ(lines.Size(), 6 + kBig * perLine + 4);
    EXPECT_EQ(lines.Line(kBig), "Reading\u2026");
    EXPECT_EQ(lines.Line(kBig + 1), "last");
    EXPECT_EQ(lines.End(), (Pos{kBig + 1, 4}));
    const Pos deep{kBig - 7, 3};
    EXPECT_EQ(lines.OffsetOf(deep), 6 + (kBig - 8) * perLine + 3);
    EXPECT_EQ(lines.PosAt(lines.OffsetOf(deep)), deep);
    EXPECT_EQ(lines.Text({kBig, 4}, lines.End()), "ing\u2026\nlast");
    // An edit deep inside opens one shared block and leaves the others.
    lines.Insert({kBig / 2, 0}, u"x\ty");
    EXPECT_EQ(lines.Line(kBig / 2), "x\tyReading\u2026");
    EXPECT_EQ(lines.Line(kBig / 2 + 1), "Reading\u2026");
    lines.Remove({1, 2}, {kBig - 1, 1});
    EXPECT_EQ(lines.Count(), 4);
    EXPECT_EQ(lines.All(), "first\nReeading\u2026\nReading\u2026\nlast");
  }
  {
    LineStore lines;
    const QString wide(1000, QChar(u'w'));
    const qsizetype count = (qsizetype{1} << 31) / 1001 + 100;
    lines.AppendRepeated(wide, count);
    ASSERT_GT(lines.Size(), qsizetype{1} << 31);
    EXPECT_EQ(lines.Size(), count * 1001);
    const Pos end = lines.End();
    EXPECT_EQ(end, (Pos{count, 0}));
    EXPECT_EQ(lines.OffsetOf({count - 1, 998}), lines.Size() - 3);
    EXPECT_EQ(lines.PosAt(lines.Size() - 3), (Pos{count - 1, 998}));
    EXPECT_EQ(lines.Text({count - 1, 997}, end), "www\n");
    qsizetype read = 0;
    lines.Read({count - 3, 0}, end, [&](QStringView piece) {
      read += piece.size();
      return true;
    });
    EXPECT_EQ(read, 3 * 1001);
  }
}

TEST(LineStore, RemovingEverythingLeavesOneEmptyLine) {
  LineStore lines;
  for (int i = 0; i < 3000; ++i) lines.Insert(lines.End(), QString("line %1\n").arg(i));
  lines.Remove({}, lines.End());
  EXPECT_EQ(lines.Count(), 1);
  EXPECT_EQ(lines.All(), QString());
  lines.Insert(lines.End(), u"again\n");
  EXPECT_EQ(lines.All(), "again\n");
}

}  // namespace
