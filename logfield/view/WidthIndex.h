// The widest line of a text, for the horizontal scroll bar, kept as the text
// changes at the cost of what changed.
//
// Lines are counted in spans of about kSpanLines. A span keeps the width of
// its widest line and nothing for each short line, so that a day-long log
// costs a few bytes per thousand lines; long lines (more than kLongLine
// characters) keep their own width, since measuring one costs its length. A
// span whose widest line got narrower or went away forgets its width and
// measures its lines again when next asked.
//
// A long line without tabs is measured by what changed: its old width, plus
// what came, less what went. The measure must be additive for such text. A
// line with a tab is measured whole: tab stops depend on what precedes them.
#pragma once

#include <text/LineStore.h>

#include <deque>
#include <functional>
#include <vector>

namespace logfield {

// Lines longer than this cost to measure or lay out whole: the view keeps
// their widths and their pieces.
inline constexpr qsizetype kLongLine = 2048;

class WidthIndex {
 public:
  using Measure = std::function<double(const LineView&)>;
  static constexpr qsizetype kSpanLines = 4096;

  explicit WidthIndex(Measure measure);

  // The measure's results changed (another font): every line is measured
  // again when next asked.
  void Invalidate();
  double MaxWidth(const LineStore& text) const;
  // A line's width: a long line's from its entry, made when first asked.
  double Width(const LineStore& text, qsizetype line) const;

  // The storage's notices of change, in order. Without memory to follow a
  // change, the index is built again when next asked.
  void Changing(const LineStore& text, Pos from, Pos to) noexcept;
  void Changed(const LineStore& text, Pos from, Pos oldTo, Pos newTo) noexcept;
  void Copied(const LineStore& text, qsizetype first, qsizetype count) noexcept;
  // Also where the index starts: a text of one empty line.
  void Cleared() noexcept;

 private:
  struct Span {
    qsizetype first = 0;
    qsizetype lines = 0;
    mutable double widest = 0;
    mutable bool known = true;
    // Every line a copy of the first: measuring one measures all.
    mutable bool copies = false;
  };
  struct Long {
    qsizetype line = 0;
    double width = 0;
    bool tab = false;
  };
  // What a change needs of the text before it: the changed line's width and,
  // when lines are joined, the widths of the parts that stay.
  struct Before {
    double width = 0;
    bool known = false;       // width holds
    bool measurable = false;  // a long line without a tab: changes add up
    double removed = 0;       // of a removal within the line
    double head = 0;          // of [0, from) when lines are joined
    double tail = 0;          // of [to, end) of the last joined line
    bool partsMeasurable = false;
  };

  void MeasureBefore(const LineStore& text, Pos from, Pos to);
  void Apply(const LineStore& text, Pos from, Pos oldTo, Pos newTo);
  void ApplyCopies(const LineStore& text, qsizetype first, qsizetype count);
  double Of(const LineView& text) const;
  // The width of [from, to) of a line, from the shorter side when the whole
  // line's is known.
  double Part(const LineStore& text, qsizetype line, qsizetype from, qsizetype to) const;
  // A long line's width; null when it has none or it is stale.
  const Long* LongOf(qsizetype line) const;
  void SetLong(qsizetype line, double width, bool tab) const;
  void DropLong(qsizetype line);
  void ShiftLongs(qsizetype from, qsizetype by);
  std::size_t SpanOf(qsizetype line) const;
  void Forget(const Span& span) const;
  void Widened(const Span& span, double width) const;
  void MeasureSpan(const LineStore& text, const Span& span) const;
  void RemoveLines(qsizetype first, qsizetype count);
  void InsertLines(qsizetype at, qsizetype count);
  void Renumber(std::size_t fromSpan);

  Measure measure_;
  mutable std::deque<Span> spans_;
  mutable std::vector<Long> longs_;  // by line; a stale width is -1
  Before before_;
  mutable double max_ = 0;
  mutable bool maxKnown_ = true;
  mutable bool lost_ = false;  // a change went by without memory to follow it
};

}  // namespace logfield
