/*
 * Converts code page 1252 and UTF-16 text to UTF-8 in a buffer of the caller's, returning the end
 * of what was written. The narrow path looks bytes up in a table built on first use and skips over
 * ASCII in blocks of eight; the wide path encodes unit by unit, joining surrogate pairs. Neither
 * checks the room: three bytes for each input byte or unit are enough, as a surrogate pair takes
 * four for its two units.
 */
#include <logfield/FileText.h>

#include "CodePage.h"

#include <QChar>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace logfield {
namespace {

// Each byte of code page 1252 as UTF-8: one to three bytes.
struct Utf8Of {
  std::array<std::array<char, 3>, 256> bytes{};
  std::array<unsigned char, 256> length{};

  Utf8Of() {
    for (int b = 0; b < 256; ++b) {
      const char32_t c = cp1252::Decode(static_cast<unsigned char>(b));
      auto& u = bytes[static_cast<std::size_t>(b)];
      if (c < 0x80) {
        u[0] = static_cast<char>(c);
        length[static_cast<std::size_t>(b)] = 1;
      } else if (c < 0x800) {
        // For example 0xE9 (U+00E9) becomes C3 A9, and in the branch below 0x80 (U+20AC) becomes
        // E2 82 AC.
        u[0] = static_cast<char>(0xC0 | (c >> 6));
        u[1] = static_cast<char>(0x80 | (c & 0x3F));
        length[static_cast<std::size_t>(b)] = 2;
      } else {
        u[0] = static_cast<char>(0xE0 | (c >> 12));
        u[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        u[2] = static_cast<char>(0x80 | (c & 0x3F));
        length[static_cast<std::size_t>(b)] = 3;
      }
    }
  }
};

const Utf8Of& Table() {
  static const Utf8Of table;
  return table;
}

}  // namespace

char* Cp1252ToUtf8(std::string_view bytes, char* q) {
  const Utf8Of& table = Table();
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (end - p >= 8) {
    // Eight bytes at a time: the ASCII before the first high byte is
    // copied whole (the room for three bytes a byte allows the overshoot).
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    // Copied before it is known how much is ASCII; whatever lies past the first high byte is
    // overwritten by the next writes, since q moves only over what counts.
    std::memcpy(q, p, 8);
    const std::uint64_t high = word & 0x8080808080808080u;
    if (high == 0) {
      p += 8;
      q += 8;
      continue;
    }
    // The first high byte in memory order: if it is byte 2, little endian has 23 zero bits below
    // its mark and big endian 16 above it, and both divide to 2.
    const int ascii = (std::endian::native == std::endian::little ? std::countr_zero(high)
                                                                  : std::countl_zero(high)) /
                      8;
    p += ascii;
    q += ascii;
    const auto b = static_cast<unsigned char>(*p++);
    // Copies three bytes whatever the length, to keep the size fixed; q then moves by the true
    // length, so even a final one-byte character needs room for three.
    std::memcpy(q, table.bytes[b].data(), 3);
    q += table.length[b];
  }
  while (p != end) {
    const auto b = static_cast<unsigned char>(*p++);
    std::memcpy(q, table.bytes[b].data(), 3);
    q += table.length[b];
  }
  return q;
}

char* Utf16ToUtf8(std::u16string_view units, char* out) {
  auto* q = reinterpret_cast<unsigned char*>(out);
  const std::size_t n = units.size();
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = units[i];
    if (c < 0x80) {
      *q++ = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
      *q++ = static_cast<unsigned char>(0xC0 | (c >> 6));
      *q++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(units[i + 1])) {
      // The increment consumes the low half too: D83D DE00 gives U+1F600, written F0 9F 98 80.
      c = QChar::surrogateToUcs4(static_cast<char16_t>(c), units[++i]);
      *q++ = static_cast<unsigned char>(0xF0 | (c >> 18));
      *q++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      *q++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *q++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
      // A half without its partner, also a high one at the very end, becomes the replacement
      // character EF BF BD, as UTF-8 cannot hold surrogates.
      if (QChar::isSurrogate(c)) c = 0xFFFD;
      *q++ = static_cast<unsigned char>(0xE0 | (c >> 12));
      *q++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *q++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
  }
  return reinterpret_cast<char*>(q);
}

}  // namespace logfield
