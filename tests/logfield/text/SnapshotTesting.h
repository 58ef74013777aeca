// The tests' look at how a snapshot's blocks are kept, and their way to a
// damaged one: what the field's own readers never see.
#pragma once

#include <text/Blocks.h>
#include <text/LineStore.h>

#include <memory>
#include <string>

namespace logfield {

struct SnapshotTesting {
  using Block = LineStore::Snapshot::Block;

  static bool Sealed(const Block& b) { return b.sealed_ != nullptr; }
  static bool Wide(const Block& b) { return b.sealed_ ? b.sealed_->isWide : b.open_->isWide; }
  // What the block holds as kept: its packed text when sealed, else its
  // characters' bytes.
  static std::string Stored(const Block& b) {
    if (b.sealed_) return std::string(b.sealed_->Packed()->Text());
    const OpenBlock& o = *b.open_;
    return o.isWide ? std::string(reinterpret_cast<const char*>(o.wide.data()), o.wide.size() * 2)
                    : o.narrow;
  }
  // The form a sealed block's text is packed in now.
  static PackedBlock::Form Form(const Block& b) { return b.sealed_->Packed()->form; }
  static bool Repacked(const Block& b) { return b.sealed_ && b.sealed_->Packed()->repacked; }
  // A sealed block with garbage for its packed text or its packed times.
  static Block Damaged(const Block& b, bool times) {
    auto sealed = std::make_shared<SealedBlock>(*b.sealed_);
    const std::shared_ptr<const PackedBlock> good = sealed->Packed();
    auto bad = std::make_shared<PackedBlock>(*good);
    const std::string garbage(40, 'x');
    bad->bytes = times ? std::string(good->Text()) + garbage : garbage + std::string(good->Times());
    bad->textBytes = times ? good->textBytes : garbage.size();
    sealed->Swap(std::move(bad));
    Block damaged = b;
    damaged.sealed_ = std::move(sealed);
    return damaged;
  }
  // The same sealed block with another text frame in the same form.
  static Block WithTextFrame(const Block& b, const std::string& frame) {
    auto sealed = std::make_shared<SealedBlock>(*b.sealed_);
    const std::shared_ptr<const PackedBlock> good = sealed->Packed();
    auto changed = std::make_shared<PackedBlock>(*good);
    changed->bytes = frame + std::string(good->Times());
    changed->textBytes = frame.size();
    sealed->Swap(std::move(changed));
    Block block = b;
    block.sealed_ = std::move(sealed);
    return block;
  }
  // The same sealed block with another summary of its text.
  static Block WithSummary(const Block& b, const PairSummary& summary) {
    auto sealed = std::make_shared<SealedBlock>(*b.sealed_);
    sealed->summary = summary;
    Block changed = b;
    changed.sealed_ = std::move(sealed);
    return changed;
  }
};

}  // namespace logfield
