/*
 * Merges updates into a map ordered by block, and walks it afresh for each total, place or strip.
 */
#include "MatchCounts.h"

#include <algorithm>

namespace logfield {

void MatchCounts::Add(const Update& update) {
  // Replaces rather than adds, so a block reported twice counts once.
  for (const Update::BlockCount& c : update.counts) blocks_[c.block] = c;
}

qsizetype MatchCounts::Total() const {
  qsizetype n = 0;
  for (const auto& [block, c] : blocks_) n += c.count;
  return n;
}

qsizetype MatchCounts::IndexOf(const Match& match) const {
  if (!match.found() || !blocks_.contains(match.block)) return 0;
  qsizetype before = 0;
  // The check above ensures this stops: with counts 3 and 4 in blocks 2 and 5, rank 1 in block 5
  // gives 3 + 1 + 1 = 5.
  for (auto it = blocks_.begin(); it->first != match.block; ++it) before += it->second.count;
  return before + match.rank + 1;
}

std::vector<bool> MatchCounts::Rows(int rows, qsizetype lines) const {
  std::vector<bool> marked(static_cast<std::size_t>(std::max(rows, 0)), false);
  if (rows <= 0 || lines <= 0) return marked;
  auto rowOf = [&](qsizetype line) {
    const qsizetype r = line * rows / lines;
    return static_cast<std::size_t>(std::clamp<qsizetype>(r, 0, rows - 1));
  };
  for (const auto& [block, c] : blocks_) {
    const std::size_t last = rowOf(c.first + c.lines - 1);
    for (std::size_t r = rowOf(c.first); r <= last; ++r) marked[r] = true;
  }
  return marked;
}

}  // namespace logfield
