/*
 * Turns outside bytes into UTF-16 and back, and writes text with its risky characters as escapes.
 * FromBytes maps each byte outside valid UTF-8 to a lone low surrogate; Shown prints that unit as
 * \xHH, and ToBytes restores the byte. Valid UTF-8 never decodes to a lone surrogate, so the two
 * cannot be confused.
 */
#include "Escape.h"

namespace escape {

namespace {

constexpr char16_t kByteBase = 0xDC00;  // a byte b that is not UTF-8 is U+DC00 + b

bool IsHigh(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLow(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}
bool IsEscapedByte(char16_t u) {
  // Bytes below 0x80 are valid UTF-8 by themselves, so only 0x80 to 0xFF are ever mapped this way.
  return u >= kByteBase + 0x80 && u <= kByteBase + 0xFF;
}

// Bidirectional controls reorder what a terminal or the log shows around
// them, so that a name could seem to say something else.
bool IsBidiControl(char16_t u) {
  return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) ||
         (u >= 0x2066 && u <= 0x2069);
}

void AppendHex(QString& out, unsigned value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Starts at the top digit, so zeros pad the front: 10 in two digits gives 0A.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += QLatin1Char(kDigits[(value >> shift) & 0xF]);
}

// The length of the UTF-8 sequence at p (1 to 4), or 0 when it is not one:
// no overlong forms, no surrogates, nothing past U+10FFFF.
int SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    // E0 A0 begins at U+0800, which rules out overlong forms; ED 9F stops just below the
    // surrogates.
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    // Likewise F0 90 begins at U+10000, and F4 8F ends at U+10FFFF.
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length is tested first, so a sequence cut short by the end never has p[1] read past it.
  if (end - p < length || p[1] < low || p[1] > high) return 0;
  for (int i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

}  // namespace

QString Shown(QStringView text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t u = text[i].unicode();
    // Pairs go first, because their low half can look like an escaped byte: U+1F480 is D83D DC80.
    if (IsHigh(u) && i + 1 < text.size() && IsLow(text[i + 1].unicode())) {
      out += text[i];
      out += text[++i];
    } else if (u == u'\\') {
      // Without the doubling, a backslash and an n in a name would look like an escaped line feed.
      out += QLatin1String("\\\\");
    } else if (u == u'\n') {
      out += QLatin1String("\\n");
    } else if (u == u'\r') {
      out += QLatin1String("\\r");
    } else if (u == u'\t') {
      out += QLatin1String("\\t");
    } else if (u < 0x20 || u == 0x7F) {
      out += QLatin1String("\\x");
      AppendHex(out, u, 2);
    } else if (IsEscapedByte(u)) {
      out += QLatin1String("\\x");
      AppendHex(out, u - kByteBase, 2);
    } else if ((u >= 0x80 && u <= 0x9F) || u == 0x2028 || u == 0x2029 || IsBidiControl(u) ||
               IsHigh(u) || IsLow(u)) {
      out += QLatin1String("\\u");
      AppendHex(out, u, 4);
    } else {
      out += text[i];
    }
  }
  return out;
}

QString ShownBytes(QByteArrayView bytes) {
  return Shown(FromBytes(bytes));
}

QString FromBytes(QByteArrayView bytes) {
  QString out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p < end) {
    const int length = SequenceLength(p, end);
    if (length == 0) {
      // Consumes a single byte, so decoding resumes at the next one: C3 41 gives U+DCC3, then A.
      out += QChar(static_cast<char16_t>(kByteBase + *p++));
      continue;
    }
    // The shift keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    char32_t c = length == 1 ? p[0] : p[0] & (0x7F >> length);
    for (int i = 1; i < length; ++i) c = (c << 6) | (p[i] & 0x3F);
    p += length;
    if (c >= 0x10000) {
      out += QChar(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out += QChar(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out += QChar(static_cast<char16_t>(c));
    }
  }
  return out;
}

QByteArray ToBytes(QStringView text) {
  QByteArray out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    char32_t c = text[i].unicode();
    // As in Shown, a pair is joined before the escaped-byte test, or its low half could be written
    // as a raw byte.
    if (IsHigh(c) && i + 1 < text.size() && IsLow(text[i + 1].unicode())) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i].unicode() - 0xDC00);
    } else if (IsEscapedByte(static_cast<char16_t>(c))) {
      out += static_cast<char>(c - kByteBase);
      continue;
    } else if (IsHigh(c) || IsLow(c)) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace escape
