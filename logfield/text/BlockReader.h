// Reads a snapshot's blocks on any thread: a block's text, its lines joined
// by "\n", and its lines' times. A sealed block is unpacked into the
// reader's own buffers, so that a reader holds one block's text at a time;
// each thread keeps a reader of its own.
#pragma once

#include "LineStore.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace logfield {

class BlockCodec;

class BlockReader {
 public:
  BlockReader();
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // Block b's text, valid until the next call; none when it is damaged.
  std::optional<LineView> Text(const LineStore::Snapshot& snap, std::size_t b);
  // Block b's lines' times in microseconds since the epoch, one a line,
  // valid until the next call; null when they are damaged.
  const std::vector<std::int64_t>* Times(const LineStore::Snapshot& snap, std::size_t b);
  // Gives back buffers grown for a block of long lines.
  void Trim();

 private:
  std::unique_ptr<BlockCodec> codec_;
  std::string text_;
  std::vector<std::int64_t> times_;
};

}  // namespace logfield
