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
    if (b.sealed_) return b.sealed_->text;
    const OpenBlock& o = *b.open_;
    return o.isWide ? std::string(reinterpret_cast<const char*>(o.wide.data()), o.wide.size() * 2)
                    : o.narrow;
  }
  // A sealed block with garbage for its packed text or its packed times.
  static Block Damaged(const Block& b, bool times) {
    auto sealed = std::make_shared<SealedBlock>(*b.sealed_);
    (times ? sealed->times : sealed->text) = std::string(40, 'x');
    Block damaged = b;
    damaged.sealed_ = std::move(sealed);
    return damaged;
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
