// The lines the field shows: every line of its text, or, while a filter is
// on, the lines of a LineSet in its order, one row each, and an empty row
// after them as the text has after its last break. Rows are read in place
// in the text: nothing is copied. The field's caret, selection and view
// count in rows; the layout's caches and the gutter key on the text's own
// line numbers (Full).
#pragma once

#include <text/LineSet.h>
#include <text/LineStore.h>

namespace logfield {

class ShownLines {
 public:
  explicit ShownLines(const LineStore& text) : text_(text) {}

  void SetFilter(const LineSet* set) { set_ = set; }
  bool Filtered() const { return set_ != nullptr; }
  const LineStore& Text() const { return text_; }

  qsizetype Count() const { return set_ ? set_->Count() + 1 : text_.Count(); }
  // The row's line in the whole text; -1 for the empty row that ends a
  // filter's rows.
  qsizetype Full(qsizetype row) const {
    if (!set_) return row;
    return row < set_->Count() ? set_->At(row) : -1;
  }
  // The row that shows line, or the first one after it.
  qsizetype RowOf(qsizetype line) const { return set_ ? set_->IndexOf(line) : line; }

  qsizetype Length(qsizetype row) const {
    const qsizetype full = Full(row);
    return full < 0 ? 0 : text_.Length(full);
  }
  QString Line(qsizetype row) const {
    const qsizetype full = Full(row);
    return full < 0 ? QString() : text_.Line(full);
  }
  LineView View(qsizetype row) const {
    const qsizetype full = Full(row);
    return full < 0 ? LineView{} : text_.View(full);
  }
  LineStore::Clock::time_point Time(qsizetype row) const {
    const qsizetype full = Full(row);
    return text_.Time(full < 0 ? text_.Count() - 1 : full);
  }
  bool LastLineEmpty() const { return set_ ? true : text_.LastLineEmpty(); }
  Pos End() const { return set_ ? Pos{set_->Count(), 0} : text_.End(); }

  // Characters, each row's break counted as one. A filter's rows are
  // counted row by row: what asks (a copy, a screen reader) reads them
  // anyway.
  qsizetype Size() const { return OffsetOf(End()); }
  qsizetype OffsetOf(Pos pos) const;
  Pos PosAt(qsizetype offset) const;
  QString Text(Pos from, Pos to) const;
  QString All() const { return Text({}, End()); }

 private:
  const LineStore& text_;
  const LineSet* set_ = nullptr;
};

}  // namespace logfield
