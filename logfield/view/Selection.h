// The field's selection as a value: where the caret is, where the selection
// began, and the x that Up and Down keep to while they move through lines
// of other lengths. Any change of caret or anchor forgets that x; only a
// vertical move sets it again.
#pragma once

#include <logfield/Pos.h>

#include <algorithm>
#include <optional>

namespace logfield {

struct Selection {
  Pos caret;
  Pos anchor;
  std::optional<double> goalX;

  // Nothing selected, the caret at pos.
  static Selection At(Pos pos) { return {pos, pos, std::nullopt}; }
  // From anchor to caret, either way round.
  static Selection Range(Pos anchor, Pos caret) { return {caret, anchor, std::nullopt}; }

  bool Empty() const { return caret == anchor; }
  Pos From() const { return std::min(caret, anchor); }
  Pos To() const { return std::max(caret, anchor); }
  // The caret at pos; with keepAnchor the selection stretches to it.
  Selection Moved(Pos pos, bool keepAnchor) const {
    return {pos, keepAnchor ? anchor : pos, std::nullopt};
  }
};

}  // namespace logfield
