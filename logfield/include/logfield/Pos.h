// A place in the log field's text: a line and a character offset within it,
// both 64-bit. The one type the text layer, the view and their users share.
#pragma once

#include <QtGlobal>

#include <compare>

namespace logfield {

struct Pos {
  qsizetype line = 0;
  qsizetype column = 0;
  friend bool operator==(const Pos&, const Pos&) = default;
  friend auto operator<=>(const Pos&, const Pos&) = default;
};

}  // namespace logfield
