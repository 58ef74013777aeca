/*
 * Tests the line store behind a memo without any widget: breaks split the inserted text into
 * lines, blocks hold their characters narrow or wide, and edits at any place keep the text whole.
 * The small tests fix single rules on a fresh store. The long one applies the same random edits to
 * the store and to a plain string and compares the two, with Model turning a line and column into
 * an offset in that string.
 */
#include <vcl/MemoLines.h>

#include <gtest/gtest.h>

#include <QStringList>

#include <random>

namespace {

// The same edits on a plain string tell what the lines must hold.
class Model {
 public:
  // Steps over p.line breaks and adds the column: in "ab\ncd", (1, 1) gives 3 + 1 = 4. The line
  // must exist, because past the last break indexOf returns -1 and the walk would start again at
  // 0.
  qsizetype Offset(MemoPos p) const {
    qsizetype at = 0;
    for (qsizetype line = 0; line < p.line; ++line) at = text.indexOf('\n', at) + 1;
    return at + p.column;
  }
  QString text;
};

TEST(MemoLines, AnEmptyTextIsOneEmptyLine) {
  MemoLines lines;
  EXPECT_EQ(lines.Count(), 1);
  EXPECT_TRUE(lines.LastLineEmpty());
  EXPECT_EQ(lines.All(), QString());
  EXPECT_EQ(lines.End(), (MemoPos{0, 0}));
}

TEST(MemoLines, BreaksOfEveryKindBecomeLines) {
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
    MemoLines lines;
    const MemoPos end = lines.Insert({}, c.inserted);
    // An ASSERT, since the loop below indexes the expected lines by the store's count.
    ASSERT_EQ(lines.Count(), c.lines.size()) << c.inserted.toStdString();
    for (qsizetype i = 0; i < lines.Count(); ++i) EXPECT_EQ(lines.Line(i), c.lines[i]);
    EXPECT_EQ(end, lines.End());
  }
}

// Characters of code page 1252 keep a block narrow; any other turns it wide,
// and both read back the same.
TEST(MemoLines, EveryCharacterReadsBackAsWritten) {
  struct Case {
    char16_t ch;
    bool narrow;
  };
  // In code page 1252 the byte 0x80 is the euro sign, U+20AC, so the character U+0080 has no byte
  // of its own and turns the block wide. The byte 0x81 is unassigned there and can stand for
  // U+0081.
  const Case cases[] = {{u'A', true},    {0x2026, true},  {0x20AC, true},
                        {0x00E9, true},  {0x0081, true},  {0x0080, false},
                        {0x03A9, false}, {0x4E2D, false}, {0xFFFD, false}};
  for (const Case& c : cases) {
    MemoLines lines;
    const QString text = QString("Reading") + QChar(c.ch) + "\nnext";
    lines.Insert({}, text);
    bool narrow = false;
    lines.NarrowLine(0, narrow);
    EXPECT_EQ(narrow, c.narrow) << int(c.ch);
    EXPECT_EQ(lines.All(), text) << int(c.ch);
    unsigned char byte = 0;
    EXPECT_EQ(MemoLines::Encode(c.ch, byte), c.narrow);
    if (c.narrow) {
      EXPECT_EQ(MemoLines::Decode(byte), c.ch);
    }
  }
}

TEST(MemoLines, TheLastLineIsEmptyOnlyAfterABreak) {
  struct Case {
    QString text;
    bool empty;
  };
  for (const Case& c : {Case{"", true}, Case{"a", false}, Case{"a\n", true}, Case{"a\nb", false},
                        Case{"\n", true}}) {
    MemoLines lines;
    lines.Insert({}, c.text);
    EXPECT_EQ(lines.LastLineEmpty(), c.empty) << c.text.toStdString();
  }
}

// Appends, inserts and removals at random places, across many blocks and
// with characters that turn blocks wide, against the plain string.
TEST(MemoLines, EditsAnywhereMatchAPlainString) {
  // A fixed seed repeats the same edits on each run, so the step printed by a failure can be
  // reached again.
  std::mt19937 random(7);
  const QString pieces[] = {"log line", "\n", "x",       "two\nlines", "\u2026",
                            "\u03a9\n", "",   "\r\nend", "\n\n\n"};
  MemoLines lines;
  Model model;
  // The column may equal the line's length, which is the place after its last character.
  auto anyPos = [&] {
    const qsizetype line = std::uniform_int_distribution<qsizetype>(0, lines.Count() - 1)(random);
    const qsizetype column =
        std::uniform_int_distribution<qsizetype>(0, lines.Length(line))(random);
    return MemoPos{line, column};
  };
  for (int step = 0; step < 6000; ++step) {
    const int kind = std::uniform_int_distribution<int>(0, 9)(random);
    if (kind < 5) {  // append, as the log does
      const QString piece = pieces[step % std::size(pieces)] + "\n";
      lines.Insert(lines.End(), piece);
      // The store keeps \r\n as a single break, so the model gets a plain \n to stay equal in
      // length.
      model.text += QString(piece).replace("\r\n", "\n");
    } else if (kind < 8) {
      const MemoPos at = anyPos();
      const QString piece = pieces[(step / 3) % std::size(pieces)];
      const MemoPos end = lines.Insert(at, piece);
      const QString plain = QString(piece).replace("\r\n", "\n");
      model.text.insert(model.Offset(at), plain);
      ASSERT_EQ(model.Offset(end), model.Offset(at) + plain.size()) << step;
    } else {
      // Mostly short spans, one across a break, now and then a long one.
      MemoPos a = anyPos(), b = anyPos();
      if (b < a) std::swap(a, b);
      if (step % 700 != 0) {
        // Kind 9 ends at the start of the next line and so takes in one break; kind 8 takes up to
        // three characters of one line.
        b = kind == 9 ? MemoPos{std::min(a.line + 1, lines.Count() - 1), 0}
                      : MemoPos{a.line, std::min(a.column + 3, lines.Length(a.line))};
      }
      // On the last line there is no next one, so kind 9 gives column 0 of the same line, which
      // may lie before a. The span then becomes empty.
      if (b < a) b = a;
      ASSERT_EQ(lines.Text(a, b),
                model.text.mid(model.Offset(a), model.Offset(b) - model.Offset(a)))
          << step;
      model.text.remove(model.Offset(a), model.Offset(b) - model.Offset(a));
      lines.Remove(a, b);
    }
    // Comparing the whole text is slow, so it is done now and then and after the last step.
    if (step % 500 == 0 || step == 5999) {
      ASSERT_EQ(lines.All(), model.text) << step;
      ASSERT_EQ(lines.Count(), model.text.count('\n') + 1) << step;
      ASSERT_EQ(lines.LastLineEmpty(), model.text.isEmpty() || model.text.endsWith('\n')) << step;
    }
  }
  EXPECT_GT(lines.Count(), 2000);  // many blocks took part
}

TEST(MemoLines, RemovingEverythingLeavesOneEmptyLine) {
  MemoLines lines;
  for (int i = 0; i < 3000; ++i) lines.Insert(lines.End(), QString("line %1\n").arg(i));
  lines.Remove({}, lines.End());
  EXPECT_EQ(lines.Count(), 1);
  EXPECT_EQ(lines.All(), QString());
  // The emptied store must still take appends as a new one does.
  lines.Insert(lines.End(), u"again\n");
  EXPECT_EQ(lines.All(), "again\n");
}

}  // namespace
