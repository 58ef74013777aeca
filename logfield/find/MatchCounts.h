// A search's per-block counts as its updates bring them, for the view: the
// total, a match's place among all of them ("N of M"), and the rows of an
// overview strip beside the scroll bar. Its cost grows with the blocks
// that hold matches, never with the matches.
#pragma once

#include "Finder.h"

#include <map>
#include <vector>

namespace logfield {

class MatchCounts {
 public:
  void Clear() { blocks_.clear(); }
  void Add(const Update& update);

  qsizetype Total() const;
  // 1-based; 0 when the match's block has not been counted (yet).
  qsizetype IndexOf(const Match& match) const;
  // A strip of rows standing for lines lines top to bottom: true where a
  // counted block with matches lies.
  std::vector<bool> Rows(int rows, qsizetype lines) const;

 private:
  std::map<std::size_t, Update::BlockCount> blocks_;  // by block, those with matches
};

}  // namespace logfield
