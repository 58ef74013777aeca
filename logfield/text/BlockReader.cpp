/*
 * Serves a snapshot block's text or times from either form. Open text is viewed in place; sealed
 * text is unpacked into text_, and times go into times_, so a later call or Trim can invalidate an
 * earlier result.
 */
#include "BlockReader.h"

#include "Blocks.h"

namespace logfield {

BlockReader::BlockReader() : codec_(std::make_unique<BlockCodec>()) {}

// Defined here because unique_ptr needs the complete BlockCodec to delete it.
BlockReader::~BlockReader() = default;

std::optional<LineView> BlockReader::Text(const LineStore::Snapshot& snap, std::size_t b) {
  const LineStore::Snapshot::Block& block = snap.blocks[b];
  LineView v;
  if (const OpenBlock* open = block.open_.get()) {
    v.isWide = open->isWide;
    v.narrow = open->narrow;
    v.wide = QStringView(open->wide.data(), static_cast<qsizetype>(open->wide.size()));
    return v;
  }
  const SealedBlock& sealed = *block.sealed_;
  if (!codec_->UnsealText(sealed, text_)) return std::nullopt;
  v.isWide = sealed.isWide;
  if (sealed.isWide) {
    // units counts UTF-16 characters, not bytes: 10 units span 20 bytes of text_.
    v.wide = QStringView(reinterpret_cast<const char16_t*>(text_.data()), sealed.units);
  } else {
    v.narrow = text_;
  }
  return v;
}

const std::vector<std::int64_t>* BlockReader::Times(const LineStore::Snapshot& snap,
                                                    std::size_t b) {
  const LineStore::Snapshot::Block& block = snap.blocks[b];
  if (const OpenBlock* open = block.open_.get()) {
    // Copied because the scaling below works in place and must not alter the block's ticks.
    times_ = open->times;
  } else if (!codec_->UnsealTimes(*block.sealed_, times_)) {
    return nullptr;
  }
  if (static_cast<qsizetype>(times_.size()) != block.lines) return nullptr;
  for (std::int64_t& t : times_) t *= snap.timeTick;
  return &times_;
}

void BlockReader::Trim() {
  if (text_.capacity() > kKeepUnits) std::string().swap(text_);
  // 524288 / 8 lets up to 65536 times stay; swapping frees the memory, which clear() would keep.
  if (times_.capacity() > kKeepUnits / sizeof(std::int64_t))
    std::vector<std::int64_t>().swap(times_);
  codec_->Trim();
}

}  // namespace logfield
