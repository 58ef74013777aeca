#include "WidthIndex.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace logfield {
namespace {

bool HasTab(const LineView& v) {
  if (v.isWide) return v.wide.contains(u'\t');
  // An empty view may have no data at all, which memchr must not see.
  return !v.narrow.empty() && std::memchr(v.narrow.data(), '\t', v.narrow.size()) != nullptr;
}

}  // namespace

WidthIndex::WidthIndex(Measure measure) : measure_(std::move(measure)) {
  Cleared();
}

void WidthIndex::Cleared() noexcept {
  longs_.clear();
  max_ = 0;
  maxKnown_ = true;
  try {
    spans_.assign(1, Span{0, 1, 0, true, false});
    lost_ = false;
  } catch (...) {
    lost_ = true;
  }
}

void WidthIndex::Invalidate() {
  for (Span& s : spans_) s.known = false;
  for (Long& l : longs_) l.width = -1;
  maxKnown_ = false;
}

double WidthIndex::Of(const LineView& text) const {
  return text.size() == 0 ? 0.0 : measure_(text);
}

const WidthIndex::Long* WidthIndex::LongOf(qsizetype line) const {
  const auto it = std::lower_bound(longs_.begin(), longs_.end(), line,
                                   [](const Long& l, qsizetype n) { return l.line < n; });
  return it != longs_.end() && it->line == line && it->width >= 0 ? &*it : nullptr;
}

void WidthIndex::SetLong(qsizetype line, double width, bool tab) const {
  const auto it = std::lower_bound(longs_.begin(), longs_.end(), line,
                                   [](const Long& l, qsizetype n) { return l.line < n; });
  if (it != longs_.end() && it->line == line) {
    it->width = width;
    it->tab = tab;
  } else {
    longs_.insert(it, Long{line, width, tab});
  }
}

void WidthIndex::DropLong(qsizetype line) {
  const auto it = std::lower_bound(longs_.begin(), longs_.end(), line,
                                   [](const Long& l, qsizetype n) { return l.line < n; });
  if (it != longs_.end() && it->line == line) longs_.erase(it);
}

void WidthIndex::ShiftLongs(qsizetype from, qsizetype by) {
  auto it = std::lower_bound(longs_.begin(), longs_.end(), from,
                             [](const Long& l, qsizetype n) { return l.line < n; });
  for (; it != longs_.end(); ++it) it->line += by;
}

double WidthIndex::Width(const LineStore& text, qsizetype line) const {
  const LineView v = text.View(line);
  if (v.size() <= kLongLine) return Of(v);
  if (const Long* l = LongOf(line)) return l->width;
  const double width = Of(v);
  SetLong(line, width, HasTab(v));
  return width;
}

double WidthIndex::Part(const LineStore& text, qsizetype line, qsizetype from, qsizetype to) const {
  const LineView v = text.View(line);
  const Long* l = LongOf(line);
  if (l && !l->tab && to - from > v.size() / 2) {
    return l->width - Of(v.mid(0, from)) - Of(v.mid(to, v.size() - to));
  }
  return Of(v.mid(from, to - from));
}

std::size_t WidthIndex::SpanOf(qsizetype line) const {
  // Appends and the view's last lines ask for the last span most.
  if (line >= spans_.back().first) return spans_.size() - 1;
  const auto it = std::upper_bound(spans_.begin(), spans_.end(), line,
                                   [](qsizetype n, const Span& s) { return n < s.first; });
  return static_cast<std::size_t>(it - spans_.begin()) - 1;
}

void WidthIndex::Forget(const Span& span) const {
  span.known = false;
  maxKnown_ = false;
}

void WidthIndex::Widened(const Span& span, double width) const {
  if (span.known) span.widest = std::max(span.widest, width);
  if (maxKnown_) max_ = std::max(max_, width);
}

void WidthIndex::Renumber(std::size_t fromSpan) {
  qsizetype first = 0;
  if (fromSpan > 0) first = spans_[fromSpan - 1].first + spans_[fromSpan - 1].lines;
  for (std::size_t s = fromSpan; s < spans_.size(); ++s) {
    spans_[s].first = first;
    first += spans_[s].lines;
  }
}

// Lines [first, first + count) went: spans wholly inside go, and the others
// forget their widths (a line gone may have been the widest). first > 0.
void WidthIndex::RemoveLines(qsizetype first, qsizetype count) {
  const std::size_t s0 = SpanOf(first);
  qsizetype left = count;
  Span& head = spans_[s0];
  const qsizetype n = std::min(left, head.first + head.lines - first);
  head.lines -= n;
  head.copies = false;
  Forget(head);
  left -= n;
  // Spans emptied or wholly inside go; the last one loses its first lines.
  const std::size_t s = head.lines > 0 ? s0 + 1 : s0;
  std::size_t e = s;
  while (e < spans_.size() && spans_[e].lines <= left) left -= spans_[e++].lines;
  spans_.erase(spans_.begin() + static_cast<std::ptrdiff_t>(s),
               spans_.begin() + static_cast<std::ptrdiff_t>(e));
  if (left > 0) {
    Span& tail = spans_[s];
    tail.lines -= left;
    tail.copies = false;
    Forget(tail);
  }
  Renumber(std::min(s0, spans_.size() - 1));
  const auto lo = std::lower_bound(longs_.begin(), longs_.end(), first,
                                   [](const Long& l, qsizetype k) { return l.line < k; });
  const auto hi = std::lower_bound(lo, longs_.end(), first + count,
                                   [](const Long& l, qsizetype k) { return l.line < k; });
  const auto kept = longs_.erase(lo, hi);
  for (auto it = kept; it != longs_.end(); ++it) it->line -= count;
}

// Lines [at, at + count) came, behind line at - 1 (at > 0). Their widths
// are for the caller to add.
void WidthIndex::InsertLines(qsizetype at, qsizetype count) {
  ShiftLongs(at, count);
  const std::size_t s = SpanOf(at - 1);
  Span& span = spans_[s];
  span.copies = false;
  if (at == span.first + span.lines && span.lines >= kSpanLines) {
    // Behind a full span, as a growing log's lines come: spans of their own.
    std::deque<Span> added;
    for (qsizetype first = at, left = count; left > 0;) {
      const qsizetype n = std::min(left, kSpanLines);
      added.push_back(Span{first, n, 0, true, false});
      first += n;
      left -= n;
    }
    spans_.insert(spans_.begin() + static_cast<std::ptrdiff_t>(s) + 1, added.begin(), added.end());
  } else {
    span.lines += count;
    if (span.lines > 2 * kSpanLines) {
      // Split: the parts measure their lines again when asked.
      std::deque<Span> parts;
      for (qsizetype first = span.first, left = span.lines; left > 0;) {
        const qsizetype n = std::min(left, kSpanLines);
        parts.push_back(Span{first, n, 0, false, false});
        first += n;
        left -= n;
      }
      maxKnown_ = false;
      spans_.erase(spans_.begin() + static_cast<std::ptrdiff_t>(s));
      spans_.insert(spans_.begin() + static_cast<std::ptrdiff_t>(s), parts.begin(), parts.end());
    }
  }
  Renumber(s + 1);
}

void WidthIndex::Changing(const LineStore& text, Pos from, Pos to) noexcept {
  before_ = {};
  if (lost_) return;
  try {
    MeasureBefore(text, from, to);
  } catch (...) {
    before_ = {};  // measured whole after the change
  }
}

void WidthIndex::MeasureBefore(const LineStore& text, Pos from, Pos to) {
  if (from == to) {
    // An insert makes a line narrower only by breaking it: a long line's
    // width is at hand, and a short one's is its parts' after the change.
    if (const Long* l = LongOf(from.line)) {
      before_.width = l->width;
      before_.known = true;
      before_.measurable = !l->tab;
    }
    return;
  }
  before_.width = Width(text, from.line);
  before_.known = true;
  const Long* l = LongOf(from.line);
  before_.measurable = l && !l->tab;
  if (to.line == from.line) {
    if (before_.measurable && to.column > from.column) {
      before_.removed = Of(text.View(from.line).mid(from.column, to.column - from.column));
    }
    return;
  }
  // Lines are joined: the parts that stay are measured now, while they are
  // still there, from the shorter side.
  Width(text, to.line);
  l = LongOf(from.line);  // measuring may have moved it
  const Long* last = LongOf(to.line);
  const bool headFree = l ? !l->tab : !HasTab(text.View(from.line).mid(0, from.column));
  const qsizetype lastLength = text.Length(to.line);
  const bool tailFree =
      last ? !last->tab : !HasTab(text.View(to.line).mid(to.column, lastLength - to.column));
  before_.partsMeasurable = headFree && tailFree;
  if (!before_.partsMeasurable) return;
  before_.head = Part(text, from.line, 0, from.column);
  before_.tail = Part(text, to.line, to.column, lastLength);
}

void WidthIndex::Changed(const LineStore& text, Pos from, Pos oldTo, Pos newTo) noexcept {
  if (lost_) return;
  try {
    Apply(text, from, oldTo, newTo);
  } catch (...) {
    lost_ = true;
    maxKnown_ = false;
  }
}

void WidthIndex::Apply(const LineStore& text, Pos from, Pos oldTo, Pos newTo) {
  const qsizetype removed = oldTo.line - from.line, added = newTo.line - from.line;
  if (removed > 0) RemoveLines(from.line + 1, removed);
  if (added > 0) InsertLines(from.line + 1, added);

  // The changed line's width before, when it may have got narrower: a
  // removal measured it; a short line broken in two was its head and its
  // tail, unless a tab makes their widths depend on each other.
  const bool mayNarrow = from != oldTo || added > 0;
  double old = before_.width;
  bool oldKnown = before_.known;
  const bool split = !oldKnown && added > 0;
  bool headFree = true;
  double headWidth = 0;
  if (split && from.column > 0) {
    const LineView headText = text.View(from.line).mid(0, from.column);
    headFree = !HasTab(headText);
    headWidth = Of(headText);
  }

  // A long line broken in two: its head and tail, from the shorter side.
  double head = 0, tail = 0;
  const bool broken = removed == 0 && added > 0 && before_.measurable;
  if (broken) {
    const qsizetype tailLength = text.Length(newTo.line) - newTo.column;
    if (from.column <= tailLength) {
      head = Of(text.View(from.line).mid(0, from.column));
      tail = before_.width - head;
    } else {
      tail = Of(text.View(newTo.line).mid(newTo.column, tailLength));
      head = before_.width - tail;
    }
  }

  const Span* changed = nullptr;
  double changedWidth = 0;
  for (qsizetype line = from.line; line <= newTo.line; ++line) {
    const LineView v = text.View(line);
    if (split && line == newTo.line) {
      const LineView tailText = v.mid(newTo.column, v.size() - newTo.column);
      oldKnown = headFree && !HasTab(tailText);
      old = headWidth + Of(tailText);
    }
    double width = 0;
    if (v.size() <= kLongLine) {
      width = Of(v);
      DropLong(line);
    } else {
      // What came, when the rest of the line is known and tab-free.
      LineView came;
      double known = -1;
      if (line == from.line && added == 0 && removed == 0 && before_.measurable) {
        // Within one line: what was there, less what went, plus what came.
        came = v.mid(from.column, newTo.column - from.column);
        known = before_.width - before_.removed;
      } else if (line == from.line && removed > 0 && before_.partsMeasurable) {
        known = before_.head + before_.tail;
      } else if (broken && line == from.line) {
        came = v.mid(from.column, v.size() - from.column);
        known = head;
      } else if (broken && line == newTo.line) {
        came = v.mid(0, newTo.column);
        known = tail;
      }
      const bool tab = known < 0 ? HasTab(v) : HasTab(came);
      width = known < 0 || tab ? Of(v) : known + Of(came);
      SetLong(line, width, tab);
    }
    const Span& span = spans_[SpanOf(line)];
    span.copies = false;
    Widened(span, width);
    if (line == from.line) {
      changed = &span;
      changedWidth = width;
    }
  }
  // The widest line got narrower: its span measures again. (Lines that
  // came may have widened the span past the old width: then it holds.)
  if (mayNarrow && (!oldKnown || (changedWidth < old && old >= changed->widest))) {
    Forget(*changed);
  }
}

void WidthIndex::Copied(const LineStore& text, qsizetype first, qsizetype count) noexcept {
  if (lost_) return;
  try {
    ApplyCopies(text, first, count);
  } catch (...) {
    lost_ = true;
    maxKnown_ = false;
  }
}

void WidthIndex::ApplyCopies(const LineStore& text, qsizetype first, qsizetype count) {
  // The last line moves behind the copies: it leaves its span, and the
  // copies and it follow in spans of their own.
  ShiftLongs(first, count);
  const double last = Width(text, first + count);
  Span& tail = spans_.back();
  tail.copies = false;
  if (--tail.lines == 0) {
    spans_.pop_back();
  } else if (last >= tail.widest) {
    Forget(tail);
  }
  const double width = Width(text, first);
  if (text.Length(first) > kLongLine) {
    for (qsizetype line = first + 1; line < first + count; ++line) {
      SetLong(line, width, LongOf(first)->tab);
    }
  }
  for (qsizetype at = first, left = count; left > 0;) {
    const qsizetype n = std::min(left, kSpanLines);
    spans_.push_back(Span{at, n, width, true, true});
    at += n;
    left -= n;
  }
  Span& end = spans_.back();
  ++end.lines;
  end.copies = false;
  end.widest = std::max(width, last);
  if (maxKnown_) max_ = std::max({max_, width, last});
}

void WidthIndex::MeasureSpan(const LineStore& text, const Span& span) const {
  double widest = 0;
  if (span.copies) {
    widest = Width(text, span.first);
  } else {
    for (qsizetype line = span.first; line < span.first + span.lines; ++line) {
      widest = std::max(widest, Width(text, line));
    }
  }
  span.widest = widest;
  span.known = true;
}

double WidthIndex::MaxWidth(const LineStore& text) const {
  if (lost_) {
    try {
      std::deque<Span> spans;
      for (qsizetype first = 0; first < text.Count(); first += kSpanLines) {
        spans.push_back(Span{first, std::min(kSpanLines, text.Count() - first), 0, false, false});
      }
      spans_.swap(spans);
      longs_.clear();
      lost_ = false;
    } catch (...) {
      return max_;  // the last width known, until there is memory again
    }
  }
  if (!maxKnown_) {
    double widest = 0;
    for (const Span& span : spans_) {
      if (!span.known) MeasureSpan(text, span);
      widest = std::max(widest, span.widest);
    }
    max_ = widest;
    maxKnown_ = true;
  }
  return max_;
}

}  // namespace logfield
