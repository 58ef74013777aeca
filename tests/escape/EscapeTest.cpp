#include <escape/Escape.h>

#include <gtest/gtest.h>

#include <random>

namespace {

using escape::FromBytes;
using escape::Shown;
using escape::ShownBytes;
using escape::ToBytes;

TEST(Escape, ControlsLineBreaksAndBackslashesAreShownAsEscapes) {
  const struct {
    QString text;
    const char* shown;
  } cases[] = {
      {QStringLiteral("/var/log/run.log"), "/var/log/run.log"},
      // What an environment value could forge: a second log line, a
      // terminal's title, a cleared screen.
      {QStringLiteral("/nonexistent/\x1B[2J\n[typed] forged line"),
       R"(/nonexistent/\x1B[2J\n[typed] forged line)"},
      {QStringLiteral("\x1B]0;pwned\a"), R"(\x1B]0;pwned\x07)"},
      {QStringLiteral("a\\x1B\r\tb"), R"(a\\x1B\r\tb)"},
      {QString(QChar(0)) + QChar(0x7F) + QChar(0x1F), R"(\x00\x7F\x1F)"},
      // C1 controls (NEL breaks a line for some readers), the Unicode line
      // and paragraph separators, and controls that reorder text.
      {QString(QChar(0x85)) + QChar(0x9B) + QChar(0x2028) + QChar(0x2029),
       R"(\u0085\u009B\u2028\u2029)"},
      {QString(QChar(0x202E)) + "gol.exe" + QChar(0x2066), R"(\u202Egol.exe\u2066)"},
      // Printable text of every width stays as it is.
      {QString::fromUtf8("é … 😀 Ω\u00A0"), "é … 😀 Ω\u00A0"},
      // A surrogate without its pair; a byte that was not UTF-8.
      {QString(QChar(0xDFFF)) + QChar(0xD800), R"(\uDFFF\uD800)"},
      {QString(QChar(0xDCFF)) + ".log", R"(\xFF.log)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Shown(c.text), QString::fromUtf8(c.shown)) << c.shown;
}

// Whatever one code unit is, what Shown makes of it is printable: no
// control, no line break, no reordering control, no lone surrogate.
TEST(Escape, NothingShownCanBreakALineOrDriveATerminal) {
  for (char32_t u = 0; u <= 0xFFFF; ++u) {
    const QString shown = Shown(QString(QChar(static_cast<char16_t>(u))));
    for (QChar c : shown) {
      const char16_t v = c.unicode();
      ASSERT_FALSE(v < 0x20 || (v >= 0x7F && v <= 0x9F) || v == 0x2028 || v == 0x2029 ||
                   (v >= 0x202A && v <= 0x202E) || (v >= 0x2066 && v <= 0x2069) ||
                   (v >= 0xD800 && v <= 0xDFFF))
          << std::hex << static_cast<unsigned>(u);
    }
    // Distinct characters stay distinct: the escapes do not collide.
    if (shown.size() == 1) {
      ASSERT_EQ(shown[0].unicode(), u);
    } else {
      ASSERT_EQ(shown[0], QLatin1Char('\\'));
    }
  }
}

TEST(Escape, BytesThatAreNotUtf8RoundTripAndShowAsHex) {
  const struct {
    QByteArray bytes;
    const char* shown;
  } cases[] = {
      {"\xff.log", R"(\xFF.log)"},
      {"caf\xc3\xa9.log", "café.log"},
      {"\xf0\x9f\x98\x80", "😀"},
      {"\xc0\x80", R"(\xC0\x80)"},                  // overlong NUL
      {"\xed\xa0\x80", R"(\xED\xA0\x80)"},          // an encoded surrogate
      {"\xf4\x90\x80\x80", R"(\xF4\x90\x80\x80)"},  // past U+10FFFF
      {"\xe2\x80", R"(\xE2\x80)"},                  // cut short
      {"\xe2\x80\xa6\xe2", "…\\xE2"},
      {"a\x1b"
       "b",
       R"(a\x1Bb)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShownBytes(c.bytes), QString::fromUtf8(c.shown)) << c.shown;
    EXPECT_EQ(ToBytes(FromBytes(c.bytes)), c.bytes) << c.shown;
  }

  std::mt19937 random(25);
  for (int n = 0; n < 20000; ++n) {
    QByteArray bytes(static_cast<qsizetype>(random() % 12), Qt::Uninitialized);
    for (char& b : bytes) b = static_cast<char>(random() % 4 == 0 ? random() % 0x80 : random());
    const QString text = FromBytes(bytes);
    ASSERT_EQ(ToBytes(text), bytes) << bytes.toHex().constData();
    // Valid UTF-8 decodes as Qt decodes it.
    if (QString::fromUtf8(bytes).toUtf8() == bytes) {
      ASSERT_EQ(text, QString::fromUtf8(bytes));
    }
  }
}

TEST(Escape, ToBytesIsUtf8AndALoneSurrogateThatIsNoByteIsReplaced) {
  EXPECT_EQ(ToBytes(QString::fromUtf8("é … 😀")), QByteArray("é … 😀"));
  EXPECT_EQ(ToBytes(QString(QChar(0xD800)) + QChar(0xDC10)), QByteArray("\xf0\x90\x80\x90"));
  EXPECT_EQ(ToBytes(QString(QChar(0xD800))), QByteArray("\xef\xbf\xbd"));
  EXPECT_EQ(ToBytes(QString(QChar(0xDC41))), QByteArray("\xef\xbf\xbd"));
}

}  // namespace
