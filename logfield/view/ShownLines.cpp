/*
 * Converts between row positions and character offsets and copies out text; without a filter the
 * store answers, with one the rows are walked from the first one needed.
 */
#include "ShownLines.h"

#include <algorithm>

namespace logfield {

qsizetype ShownLines::OffsetOf(Pos pos) const {
  if (!set_) return text_.OffsetOf(pos);
  qsizetype offset = 0;
  const qsizetype last = std::min(pos.line, Count() - 1);
  for (qsizetype row = 0; row < last; ++row) offset += Length(row) + 1;
  return offset + std::clamp<qsizetype>(pos.column, 0, Length(last));
}

// With rows of 3 and 5 characters, offset 6 passes the first row and its break, 4 in all, and
// gives row 1, column 2; offset 3 is still the end of row 0.
Pos ShownLines::PosAt(qsizetype offset) const {
  if (!set_) return text_.PosAt(offset);
  const qsizetype rows = Count();
  for (qsizetype row = 0; row < rows; ++row) {
    const qsizetype length = Length(row);
    if (offset <= length || row + 1 == rows) return {row, std::clamp<qsizetype>(offset, 0, length)};
    offset -= length + 1;
  }
  return End();
}

QString ShownLines::Text(Pos from, Pos to) const {
  if (!set_) return text_.Text(from, to);
  QString out;
  for (qsizetype row = from.line; row <= to.line && row < Count(); ++row) {
    const QString line = Line(row);
    const qsizetype a = row == from.line ? std::clamp<qsizetype>(from.column, 0, line.size()) : 0;
    const qsizetype z =
        row == to.line ? std::clamp<qsizetype>(to.column, a, line.size()) : line.size();
    out += QStringView(line).mid(a, z - a);
    if (row < to.line) out += u'\n';
  }
  return out;
}

}  // namespace logfield
