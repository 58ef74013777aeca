#include "Blocks.h"

#include <zstd.h>

#include <new>

namespace logfield {
namespace {

// zstd's level 6 compresses a streaming log's lines to about 0.37 bytes each,
// half of what levels 1 to 3 leave, for about a third of a millisecond per
// sealed block. (LZ4 leaves about 1.9 bytes: without an entropy stage it
// cannot compress a line below the size of one match.)
constexpr int kCompressionLevel = 6;

// Times go sealed as the zigzag varints of their deltas: a steady stream's
// lines are a byte or less each before compression.
void PutVarint(std::string& out, std::int64_t delta) {
  auto z = (static_cast<std::uint64_t>(delta) << 1) ^ static_cast<std::uint64_t>(delta >> 63);
  while (z >= 0x80) {
    out.push_back(static_cast<char>((z & 0x7F) | 0x80));
    z >>= 7;
  }
  out.push_back(static_cast<char>(z));
}

// False when the varints end before the times do or one runs too long.
bool GetVarints(std::string_view in, std::vector<std::int64_t>& times) {
  std::int64_t prev = 0;
  std::size_t k = 0;
  for (std::int64_t& t : times) {
    std::uint64_t z = 0;
    for (int shift = 0;; shift += 7) {
      if (k == in.size() || shift > 63) return false;
      const auto byte = static_cast<unsigned char>(in[k++]);
      z |= std::uint64_t{byte & 0x7Fu} << shift;
      if (!(byte & 0x80)) break;
    }
    prev += static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
    t = prev;
  }
  return true;
}

// The string a block unpacks into, sized to its units; the other form's
// is given back. A buffer grown for one long line is not kept for the
// next short one, and there is room for an eighth more, as Grow gives:
// the first edit of a block opened again then does not copy it.
template <class Keep, class Drop>
void* Room(Keep& keep, Drop& drop, std::size_t units) {
  if (keep.capacity() > std::max<std::size_t>(4 * units, kKeepUnits)) Keep().swap(keep);
  Drop().swap(drop);
  keep.reserve(units + units / 8);
  keep.resize(units);
  return keep.data();
}

std::size_t TextBytes(const SealedBlock& sealed) {
  return static_cast<std::size_t>(sealed.units) * (sealed.isWide ? sizeof(char16_t) : 1);
}

}  // namespace

BlockCodec::BlockCodec() : decompressor_(ZSTD_createDCtx()) {
  if (!decompressor_) throw std::bad_alloc();
}

BlockCodec::~BlockCodec() {
  ZSTD_freeCCtx(compressor_);
  ZSTD_freeDCtx(decompressor_);
}

std::shared_ptr<const SealedBlock> BlockCodec::Seal(const OpenBlock& open) noexcept {
  try {
    if (!compressor_ && !(compressor_ = ZSTD_createCCtx())) return nullptr;
    const void* src = open.isWide ? static_cast<const void*>(open.wide.data())
                                  : static_cast<const void*>(open.narrow.data());
    const std::size_t size = open.isWide ? open.wide.size() * 2 : open.narrow.size();
    scratch_.resize(ZSTD_compressBound(size));
    const std::size_t n = ZSTD_compressCCtx(compressor_, scratch_.data(), scratch_.size(), src,
                                            size, kCompressionLevel);
    if (ZSTD_isError(n)) return nullptr;
    auto sealed = std::make_shared<SealedBlock>();
    sealed->text.assign(scratch_.data(), n);
    deltas_.clear();
    std::int64_t prev = 0;
    for (std::int64_t t : open.times) {
      PutVarint(deltas_, t - prev);
      prev = t;
    }
    scratch_.resize(ZSTD_compressBound(deltas_.size()));
    const std::size_t m = ZSTD_compressCCtx(compressor_, scratch_.data(), scratch_.size(),
                                            deltas_.data(), deltas_.size(), kCompressionLevel);
    if (ZSTD_isError(m)) return nullptr;
    sealed->times.assign(scratch_.data(), m);
    sealed->timeSize = deltas_.size();
    sealed->units = open.Units();
    sealed->lines = open.Lines();
    sealed->isWide = open.isWide;
    sealed->summary =
        open.isWide ? PairSummary::OfWide(open.wide) : PairSummary::OfNarrow(open.narrow);
    Trim();
    return sealed;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool BlockCodec::Unseal(const SealedBlock& sealed, OpenBlock& into) {
  into.isWide = sealed.isWide;
  const auto units = static_cast<std::size_t>(sealed.units);
  void* dst =
      sealed.isWide ? Room(into.wide, into.narrow, units) : Room(into.narrow, into.wide, units);
  const std::size_t bytes = TextBytes(sealed);
  const std::size_t n =
      ZSTD_decompressDCtx(decompressor_, dst, bytes, sealed.text.data(), sealed.text.size());
  if (ZSTD_isError(n) || n != bytes) return false;
  into.FindEnds();
  if (into.Lines() != sealed.lines) return false;
  return UnsealTimes(sealed, into.times);
}

bool BlockCodec::UnsealText(const SealedBlock& sealed, std::string& buffer) {
  const std::size_t bytes = TextBytes(sealed);
  buffer.resize(bytes);
  const std::size_t n = ZSTD_decompressDCtx(decompressor_, buffer.data(), bytes, sealed.text.data(),
                                            sealed.text.size());
  return !ZSTD_isError(n) && n == bytes;
}

bool BlockCodec::UnsealTimes(const SealedBlock& sealed, std::vector<std::int64_t>& ticks) {
  deltas_.resize(sealed.timeSize);
  const std::size_t m = ZSTD_decompressDCtx(decompressor_, deltas_.data(), deltas_.size(),
                                            sealed.times.data(), sealed.times.size());
  if (ZSTD_isError(m) || m != sealed.timeSize) return false;
  ticks.resize(static_cast<std::size_t>(sealed.lines));
  const bool whole = GetVarints(deltas_, ticks);
  if (deltas_.capacity() > kKeepUnits) std::string().swap(deltas_);
  return whole;
}

void BlockCodec::Trim() {
  if (scratch_.capacity() > kKeepUnits) std::string().swap(scratch_);
  if (deltas_.capacity() > kKeepUnits) std::string().swap(deltas_);
}

std::size_t BlockCodec::Bytes() const {
  return scratch_.capacity() + deltas_.capacity();
}

}  // namespace logfield
