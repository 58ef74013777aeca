/*
 * Turns a text into its pair bitmap in one pass: each character becomes a token, hashed with the
 * one before it unless either is a line break. OfNarrow reads its tokens from a table built once,
 * OfWide works them out per unit. The two forms' tokens can differ (the euro sign is 0x80 narrow,
 * 0x20AC wide), so a needle has to be hashed in the form of the text it is tested against.
 */
#include "Summary.h"

#include "CodePage.h"

#include <QChar>

#include <bit>

namespace logfield {
namespace {

constexpr std::uint16_t kSurrogate = 0xD800;

// Each byte's token: the 1252 byte of its simple fold where there is one.
const std::array<std::uint16_t, 256>& NarrowTokens() {
  static const std::array<std::uint16_t, 256> tokens = [] {
    std::array<std::uint16_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
      unsigned char to = static_cast<unsigned char>(b);
      const char32_t folded =
          QChar::toCaseFolded(char32_t{cp1252::Decode(static_cast<unsigned char>(b))});
      // A fold with no 1252 byte leaves the byte as its own token: 0xB5 folds to U+03BC, so it
      // stays 0xB5.
      if (folded > 0xFFFF || !cp1252::Encode(static_cast<char16_t>(folded), to)) {
        to = static_cast<unsigned char>(b);
      }
      t[static_cast<std::size_t>(b)] = to;
    }
    return t;
  }();
  return tokens;
}

}  // namespace

std::uint16_t PairSummary::NarrowToken(unsigned char byte) {
  return NarrowTokens()[byte];
}

std::uint16_t PairSummary::WideToken(char16_t unit) {
  if ((unit & 0xF800) == 0xD800) return kSurrogate;
  return static_cast<std::uint16_t>(QChar::toCaseFolded(char32_t{unit}));
}

PairSummary PairSummary::OfNarrow(std::string_view text) {
  PairSummary s;
  const std::array<std::uint16_t, 256>& tokens = NarrowTokens();
  // Starts as a line break so that the first character makes no pair; an empty text sets no bit.
  std::uint16_t prev = '\n';
  for (char c : text) {
    const std::uint16_t t = tokens[static_cast<unsigned char>(c)];
    if (prev != '\n' && t != '\n') s.Set(Bit(prev, t));
    prev = t;
  }
  return s;
}

PairSummary PairSummary::OfWide(std::u16string_view text) {
  PairSummary s;
  std::uint16_t prev = '\n';
  for (char16_t u : text) {
    // ASCII needs no table: the log's wide blocks are mostly ASCII too.
    std::uint16_t t = u;
    if (u >= u'A' && u <= u'Z') {
      t = static_cast<std::uint16_t>(u + 32);
    } else if (u >= 0x80) {
      t = WideToken(u);
    }
    if (prev != '\n' && t != '\n') s.Set(Bit(prev, t));
    prev = t;
  }
  return s;
}

PairSummary PairSummary::Everything() {
  PairSummary s;
  s.words_.fill(~std::uint64_t{0});
  return s;
}

int PairSummary::Count() const {
  int n = 0;
  for (std::uint64_t w : words_) n += std::popcount(w);
  return n;
}

}  // namespace logfield
