// What a sealed block's text holds, in 64 bytes: which pairs of neighbouring
// characters occur in it, case folded and hashed into a bitmap. A search
// rules a block out when one of its needle's pairs is missing, without
// unpacking it; a pair that is there may still be another pair's bit.
//
// Characters are folded so that one summary serves matching case and not:
// code page 1252 bytes to the byte of their simple case fold (as the
// matcher folds them), UTF-16 units to their fold, and every surrogate, of
// either half, to one token of its own, since an astral character's fold
// may change its low half. Pairs with a line break are left out: no match
// spans one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace logfield {

class PairSummary {
 public:
  static constexpr int kBits = 512;

  static PairSummary OfNarrow(std::string_view text);
  static PairSummary OfWide(std::u16string_view text);
  // Says "maybe" to every pair.
  static PairSummary Everything();

  // A character's token in either form: pairs are hashed from tokens.
  static std::uint16_t NarrowToken(unsigned char byte);
  static std::uint16_t WideToken(char16_t unit);
  // The bit a pair of tokens sets.
  static std::uint16_t Bit(std::uint16_t first, std::uint16_t second) {
    const std::uint32_t pair = (std::uint32_t{first} << 16) | second;
    return static_cast<std::uint16_t>((pair * 0x9E3779B1u) >> 23);
  }

  bool Has(std::uint16_t bit) const { return (words_[bit >> 6] >> (bit & 63)) & 1; }
  // Every one of bits is set: a text holding all those pairs may be here.
  template <class Bits>
  bool HasAll(const Bits& bits) const {
    for (std::uint16_t b : bits) {
      if (!Has(b)) return false;
    }
    return true;
  }
  // Bits set, for the bench's fill figures.
  int Count() const;
  friend bool operator==(const PairSummary&, const PairSummary&) = default;

 private:
  void Set(std::uint16_t bit) { words_[bit >> 6] |= std::uint64_t{1} << (bit & 63); }

  std::array<std::uint64_t, kBits / 64> words_{};
};

}  // namespace logfield
