/*
 * Finds where the characters of a line stand and paints lines, from measured advances and cached
 * text layouts. XOf, ColumnAt and Draw go through Walk, which hands them a line's pieces from left
 * to right with the pre-edit in its place; a piece gets a QTextLayout only when PieceLayout is
 * asked for it. Lines longer than kLongLine keep their cut pieces in longLines_, so that a walk
 * can begin in the middle. The caches are keyed by line number and place, not by content, so a
 * change of the text must arrive through the watcher calls, where Edited drops, recuts or
 * renumbers entries.
 */
#include "Layout.h"

#include <text/Boundaries.h>
#include <text/CodePage.h>

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPainter>
#include <QPalette>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace logfield {
namespace {

constexpr std::size_t kLongLinesKept = 4;
// A paint may go beyond this number, since PieceLayout then evicts only layouts that the paint has
// not used.
constexpr std::size_t kLayoutsKept = 96;

double NextTab(double x) {
  return (std::floor(x / Layout::kTabStop) + 1) * Layout::kTabStop;
}

// The result counts from the start of text, not from `from`; -1 means no tab in [from, to).
qsizetype TabIn(const LineView& text, qsizetype from, qsizetype to) {
  if (!text.isWide) {
    const void* hit =
        std::memchr(text.narrow.data() + from, '\t', static_cast<std::size_t>(to - from));
    return hit ? static_cast<const char*>(hit) - text.narrow.data() : -1;
  }
  for (qsizetype i = from; i < to; ++i) {
    if (text.wide[i] == u'\t') return i;
  }
  return -1;
}

}  // namespace

Layout::Layout() : widths_([this](const LineView& text) { return Measure(text); }) {
  // Needed before anything is measured: narrow_ starts as zeros, which would pass for measured
  // advances, and SetFont fills it with -1.
  SetFont(QFont());
}

void Layout::Follow(LineStore& text) {
  text.Watch(this);
  widths_.Cleared();
}

// Only the widths need to hear of a change before it happens; pieces and layouts are dealt with
// afterwards, in Changed.
void Layout::Changing(const LineStore& text, Pos from, Pos to) noexcept {
  widths_.Changing(text, from, to);
}

void Layout::Changed(const LineStore& text, Pos from, Pos oldTo, Pos newTo) noexcept {
  widths_.Changed(text, from, oldTo, newTo);
  Edited(from, oldTo, newTo, text);
}

void Layout::Copied(const LineStore& text, qsizetype first, qsizetype count) noexcept {
  widths_.Copied(text, first, count);
  // Treated as count whole lines inserted before line first: entries behind it move down by count,
  // and those of line first itself are dropped and made again when asked for.
  Edited({first, 0}, {first, 0}, {first + count, 0}, text);
}

void Layout::Cleared(const LineStore&) noexcept {
  widths_.Cleared();
  Forget();
}

Layout::~Layout() = default;

// Advances, widths, pieces and layouts all depend on the font, so all of them are dropped here;
// one left behind would put carets and clicks beside the drawn text.
void Layout::SetFont(const QFont& font) {
  font_ = font;
  font_.setKerning(false);
  lineHeight_ = std::max(1, QFontMetrics(font_).lineSpacing());
  narrow_.fill(-1);
  for (auto& page : bmp_) page.reset();
  astral_.clear();
  widths_.Invalidate();
  Forget();
}

double Layout::Advance(char16_t c) const {
  // Each character is measured once, when first met: measuring one the font
  // lacks looks for a fallback font, which takes time and memory.
  auto& page = bmp_[c >> 8];
  if (!page) {
    page = std::make_unique<std::array<float, 256>>();
    page->fill(-1);
  }
  float& advance = (*page)[c & 0xFF];
  if (advance < 0) advance = static_cast<float>(QFontMetricsF(font_).horizontalAdvance(QChar(c)));
  return advance;
}

double Layout::AdvanceOf(char32_t c) const {
  const auto hit = astral_.constFind(c);
  if (hit != astral_.cend()) return *hit;
  const double advance = QFontMetricsF(font_).horizontalAdvance(QString::fromUcs4(&c, 1));
  astral_.insert(c, advance);
  return advance;
}

// x counts from 0, so tabs come out right only when text begins at the line's start. With advances
// of 7, "ab", a tab and "c" go 14, 80, 87.
double Layout::Measure(const LineView& text) const {
  double x = 0;
  if (!text.isWide) {
    for (const char c : text.narrow) {
      const auto byte = static_cast<unsigned char>(c);
      double advance = narrow_[byte];
      // Byte 0x80, for one, is measured as U+20AC. Going through Advance gives a character the
      // same width in narrow and in wide text.
      if (advance < 0) advance = narrow_[byte] = Advance(cp1252::Decode(byte));
      x = c == '\t' ? NextTab(x) : x + advance;
    }
    return x;
  }
  const QStringView s = text.wide;
  for (qsizetype i = 0; i < s.size(); ++i) {
    const char16_t c = s[i].unicode();
    if (c == u'\t') {
      x = NextTab(x);
    } else if (QChar::isHighSurrogate(c) && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
      x += AdvanceOf(QChar::surrogateToUcs4(c, s[i + 1].unicode()));
      ++i;
    } else {
      x += Advance(c);
    }
  }
  return x;
}

void Layout::Cut(const LineView& text, qsizetype from, qsizetype to,
                 std::vector<KeptPiece>& out) const {
  const LineBoundaries boundaries(
      text.size(), [&text](qsizetype a, qsizetype b) { return text.mid(a, b - a).toString(); });
  qsizetype p = from;
  while (p < to) {
    if (text.at(p) == u'\t') {
      // The width stays 0 because it depends on where the tab stands. LongLineOf and Walk work it
      // out from x, so an edit further left does not make this piece wrong.
      out.push_back({1, Kind::Tab, 0});
      ++p;
      continue;
    }
    // Without tabs, 3000 narrow characters give pieces of 1024, 1024 and 952. A tab inside the
    // stretch ends the piece early; it cannot be at p, so the piece is never empty.
    qsizetype end = std::min(to, p + kPiece);
    const qsizetype tab = TabIn(text, p, end);
    if (tab >= 0) {
      end = tab;
    } else if (end < to && text.isWide) {
      // A piece is shaped on its own: it must not split a cluster.
      end = std::min(to, boundaries.NextGrapheme(end - 1));
    }
    out.push_back({static_cast<std::int32_t>(end - p), Kind::Text, Measure(text.mid(p, end - p))});
    p = end;
  }
}

// The reference points into longLines_ and holds only until the next call that adds or evicts an
// entry, or the next edit.
const Layout::LongLine& Layout::LongLineOf(qsizetype line, const LineView& text) const {
  LongLine* found = nullptr;
  for (LongLine& l : longLines_) {
    if (l.line == line && l.length == text.size()) found = &l;
  }
  if (!found) {
    LongLine made;
    made.line = line;
    made.length = text.size();
    Cut(text, 0, text.size(), made.pieces);
    // An entry for this line with another length is out of date. Removing it keeps one entry per
    // line, which Edited relies on when it stops at the first match.
    std::erase_if(longLines_, [line](const LongLine& l) { return l.line == line; });
    if (longLines_.size() >= kLongLinesKept) {
      longLines_.erase(
          std::min_element(longLines_.begin(), longLines_.end(),
                           [](const auto& a, const auto& b) { return a.used < b.used; }));
    }
    longLines_.push_back(std::move(made));
    reach_ = std::max(reach_, line);
    found = &longLines_.back();
  }
  LongLine& l = *found;
  l.used = ++clock_;
  const std::size_t n = l.pieces.size();
  // The size is checked too: when an edit removes the last pieces, validStarts may already equal n
  // + 1 while the arrays are still too long.
  if (l.validStarts < n + 1 || l.starts.size() != n + 1) {
    l.starts.resize(n + 1);
    l.xs.resize(n + 1);
    // The first validStarts entries hold; each further one follows from the one before.
    std::size_t k = l.validStarts == 0 ? 0 : l.validStarts - 1;
    l.starts[0] = 0;
    l.xs[0] = 0;
    // With validStarts at 3, k begins at 2: entry 2 still holds, and entry 3 is the first one
    // computed again.
    for (; k < n; ++k) {
      const KeptPiece& p = l.pieces[k];
      l.starts[k + 1] = l.starts[k] + p.length;
      l.xs[k + 1] = p.kind == Kind::Tab ? NextTab(l.xs[k]) : l.xs[k] + p.width;
    }
    l.validStarts = n + 1;
  }
  return l;
}

std::unique_ptr<QTextLayout> Layout::NewLayout(
    const QString& text, const QList<QTextLayout::FormatRange>& formats) const {
  auto layout = std::make_unique<QTextLayout>(text, font_);
  QTextOption option;
  // Without wrapping, one line takes the whole text, which is why callers use lineAt(0).
  option.setWrapMode(QTextOption::NoWrap);
  layout->setTextOption(option);
  // Keeps the shaped glyphs after endLayout, so that later draws and cursor queries need not shape
  // the text again.
  layout->setCacheEnabled(true);
  layout->setFormats(formats);
  layout->beginLayout();
  QTextLine line = layout->createLine();
  line.setPosition(QPointF(0, 0));
  layout->endLayout();
  return layout;
}

// A hit is decided by line, start and length alone, so Edited must have dropped layouts of changed
// text. The layout lives on the heap: growth of layouts_ leaves the reference valid, but eviction
// ends it.
QTextLayout& Layout::PieceLayout(qsizetype line, const LineView& text, const Piece& piece) const {
  for (CachedLayout& l : layouts_) {
    if (l.line == line && l.start == piece.start && l.length == piece.length) {
      l.used = ++clock_;
      return *l.layout;
    }
  }
  QString chars = text.mid(piece.start, piece.length).toString();
  // A line separator inside a line would end the layout's only line.
  chars.replace(QChar::LineSeparator, QLatin1Char(' '));
  if (layouts_.size() >= kLayoutsKept) {
    const auto oldest =
        std::min_element(layouts_.begin(), layouts_.end(),
                         [](const auto& a, const auto& b) { return a.used < b.used; });
    // Outside a paint paintFrom_ is the largest value, so the oldest entry goes. During one, an
    // entry already used by it has a clock of at least paintFrom_ and stays, and the cache grows
    // instead.
    if (oldest->used < paintFrom_) layouts_.erase(oldest);
  }
  layouts_.push_back({line, piece.start, piece.length, NewLayout(chars), ++clock_});
  ++made_;
  reach_ = std::max(reach_, line);
  return *layouts_.back().layout;
}

QTextLayout& Layout::PreeditLayout(const Preedit& preedit) const {
  // The pre-edit's text and formats are not compared; a change that kept the same serial would go
  // on showing the old layout.
  if (!preeditLayout_ || preeditSerial_ != preedit.serial) {
    preeditLayout_ = NewLayout(preedit.text, preedit.formats);
    preeditSerial_ = preedit.serial;
  }
  return *preeditLayout_;
}

template <class Visit>
double Layout::Walk(qsizetype line, const LineView& text, const Preedit* preedit, Seek seek,
                    Visit visit) const {
  const bool composing = preedit && preedit->line == line;
  bool composed = !composing;
  double x = 0;
  // Passes one piece on, first placing the pre-edit if its column falls within it. Only a text
  // piece can be split, as a tab is one character long; the left part, the pre-edit and the rest
  // are then visited in turn.
  auto next = [&](Piece piece) {
    if (!composed && preedit->column >= piece.start &&
        preedit->column < piece.start + piece.length) {
      if (preedit->column > piece.start) {
        const qsizetype n = preedit->column - piece.start;
        Piece left{piece.start, n, Measure(text.mid(piece.start, n)), Kind::Text};
        if (!visit(left, x)) return false;
        x += left.width;
        piece = {preedit->column, piece.length - n, piece.width - left.width, Kind::Text};
      }
      composed = true;
      const Piece composing{preedit->column, 0,
                            PreeditLayout(*preedit).lineAt(0).naturalTextWidth(), Kind::Preedit};
      if (!visit(composing, x)) return false;
      x += composing.width;
    }
    // Taken from the x reached here, as a pre-edit may have moved the tab: at 20 it is 60 wide,
    // but behind a pre-edit of 70 it stands at 90 and is 70 wide.
    if (piece.kind == Kind::Tab) piece.width = NextTab(x) - x;
    if (!visit(piece, x)) return false;
    x += piece.width;
    return true;
  };
  if (text.size() > kLongLine) {
    // The reference is held through the whole walk, so visit must not ask for another long line.
    const LongLine& stored = LongLineOf(line, text);
    // Pieces before the one sought are skipped by their starts; a pre-edit
    // is never skipped over, since it moves what follows it.
    std::size_t k = 0;
    const auto& starts = stored.starts;
    if (seek.by == Seek::By::Column) {
      // The last entry is the line's end and is left out of the search. With starts 0, 1024, 2048
      // and end 3000, column 1024 gives piece 1 and column 3000 the last piece, 2.
      k = std::upper_bound(starts.begin(), starts.end() - 1, seek.column) - starts.begin();
    } else if (seek.by == Seek::By::X) {
      k = std::upper_bound(stored.xs.begin(), stored.xs.end() - 1, seek.x) - stored.xs.begin();
    }
    k = k > 0 ? k - 1 : 0;
    if (composing) {
      const std::size_t holding =
          std::upper_bound(starts.begin(), starts.end() - 1, preedit->column) - starts.begin();
      // Stored xs know nothing of the pre-edit. Beginning no later than the piece that holds it
      // keeps them right as a starting point.
      k = std::min(k, holding > 0 ? holding - 1 : 0);
    }
    x = stored.xs[k];
    for (std::size_t i = k; i < stored.pieces.size(); ++i) {
      const KeptPiece& s = stored.pieces[i];
      if (!next(Piece{starts[i], s.length, s.width, s.kind})) return x;
    }
  } else {
    // A short line is not cut at kPiece: a run between tabs is one piece, measured again on each
    // walk.
    qsizetype p = 0;
    const qsizetype n = text.size();
    while (p < n) {
      const qsizetype tab = TabIn(text, p, n);
      const qsizetype end = tab < 0 ? n : tab;
      // Two tabs in a row have an empty run between them, which is skipped.
      if (end > p && !next(Piece{p, end - p, Measure(text.mid(p, end - p)), Kind::Text})) return x;
      if (tab < 0) break;
      if (!next(Piece{tab, 1, 0, Kind::Tab})) return x;
      p = tab + 1;
    }
  }
  // No piece holds the column at the line's end, so a pre-edit there, or on an empty line, is
  // visited after the loop.
  if (!composed) {
    const Piece composing{preedit->column, 0, PreeditLayout(*preedit).lineAt(0).naturalTextWidth(),
                          Kind::Preedit};
    if (!visit(composing, x)) return x;
    x += composing.width;
  }
  return x;
}

double Layout::XOf(qsizetype line, const LineView& text, qsizetype column,
                   const Preedit* preedit) const {
  double found = -1;
  const double end =
      Walk(line, text, preedit, {Seek::By::Column, column, 0}, [&](const Piece& p, double x) {
        if (p.kind == Kind::Preedit) {
          // At the pre-edit's own column the answer is its left edge, because Walk visits it
          // before the text that follows. PreeditCaretX builds on this.
          if (column != p.start) return true;
          found = x;
          return false;
        }
        if (column < p.start || column >= p.start + p.length) return true;
        found = x;
        if (p.kind == Kind::Text) {
          found +=
              PieceLayout(line, text, p).lineAt(0).cursorToX(static_cast<int>(column - p.start));
        }
        return false;
      });
  // A column at the line's end lies in no piece, so nothing is found and the full width is the
  // answer.
  return found >= 0 ? found : end;
}

double Layout::PreeditCaretX(const LineView& text, const Preedit& preedit) const {
  return XOf(preedit.line, text, preedit.column, &preedit) +
         PreeditLayout(preedit).lineAt(0).cursorToX(preedit.cursor);
}

qsizetype Layout::ColumnAt(qsizetype line, const LineView& text, double x,
                           const Preedit* preedit) const {
  if (x <= 0) return 0;
  qsizetype found = -1;
  Walk(line, text, preedit, {Seek::By::X, 0, x}, [&](const Piece& p, double at) {
    if (x >= at + p.width) return true;
    switch (p.kind) {
      case Kind::Text:
        found = p.start + PieceLayout(line, text, p).lineAt(0).xToCursor(x - at);
        break;
      case Kind::Tab:
        // The nearer side of the tab wins: for one from 14 to 80, x = 40 gives the column before
        // it and x = 50 the one behind it.
        found = x < at + p.width / 2 ? p.start : p.start + 1;
        break;
      case Kind::Preedit:
        // Pre-edit text has no columns of its own yet, so a point anywhere on it maps to the place
        // where it is being composed.
        found = p.start;
        break;
    }
    return false;
  });
  return found >= 0 ? found : text.size();
}

void Layout::Draw(QPainter& painter, const QPalette& palette, qsizetype line, const LineView& text,
                  double left, int y, double clipLeft, double clipRight, const Selection& selection,
                  const Preedit* preedit) const {
  QTextCharFormat selected;
  selected.setBackground(palette.brush(QPalette::Highlight));
  selected.setForeground(palette.brush(QPalette::HighlightedText));
  painter.setPen(palette.color(QPalette::Text));
  bool reachedEnd = true;
  const double end =
      Walk(line, text, preedit, {Seek::By::X, 0, clipLeft - left}, [&](const Piece& p, double x) {
        const double at = left + x;
        if (at > clipRight) {
          reachedEnd = false;
          return false;
        }
        if (at + p.width < clipLeft) return true;
        switch (p.kind) {
          case Kind::Text: {
            QList<QTextLayout::FormatRange> ranges;
            // The selection is clipped to the piece and made relative to it: 1000 to 1100 marks 24
            // characters from 1000 in the first piece and 76 from 0 in the next. It is passed to
            // draw and not stored, so a new selection needs no new layout.
            const qsizetype from = std::max(selection.from, p.start);
            const qsizetype to = std::min(selection.to, p.start + p.length);
            if (to > from) {
              ranges.append(
                  {static_cast<int>(from - p.start), static_cast<int>(to - from), selected});
            }
            PieceLayout(line, text, p).draw(&painter, QPointF(at, y), ranges);
            break;
          }
          case Kind::Tab:
            if (p.start >= selection.from && p.start < selection.to) {
              painter.fillRect(QRectF(at, y, p.width, lineHeight_), selected.background());
            }
            break;
          case Kind::Preedit:
            PreeditLayout(*preedit).draw(&painter, QPointF(at, y));
            break;
        }
        return true;
      });
  // When the walk stopped early, end is only the x reached and not the line's width, so no mark
  // for the break may be drawn there.
  if (selection.lineBreak && reachedEnd && left + end <= clipRight) {
    painter.fillRect(QRectF(left + end, y, lineHeight_ / 3.0, lineHeight_), selected.background());
  }
}

void Layout::Edited(Pos from, Pos oldTo, Pos newTo, const LineStore& lines) {
  // This makes appending cheap while a log streams: nothing cached lies on the changed line or
  // behind it.
  if (from.line > reach_) return;
  try {
    if (from.line == oldTo.line && from.line == newTo.line) {
      // Layouts of pieces wholly before the change still hold.
      std::erase_if(layouts_, [&](const CachedLayout& l) {
        return l.line == from.line && l.start + l.length > from.column;
      });
      for (auto it = longLines_.begin(); it != longLines_.end(); ++it) {
        if (it->line != from.line) continue;
        const LineView lineNow = lines.View(from.line);
        // Walk uses stored pieces only above kLongLine, so the entry has no more use. A line that
        // grows past the limit gets one when next asked about.
        if (lineNow.size() <= kLongLine) {
          longLines_.erase(it);
          break;
        }
        // Cut again only the pieces the change touched.
        std::vector<KeptPiece>& pieces = it->pieces;
        std::size_t first = 0, last = 0;
        qsizetype start = 0, firstStart = 0, lastEnd = 0;
        bool haveFirst = false;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          const qsizetype end = start + pieces[i].length;
          const bool lastPiece = i + 1 == pieces.size();
          // The last piece also takes a column at the line's end, which is below no piece's end;
          // text appended to the line lands there.
          if (!haveFirst && (from.column < end || lastPiece)) {
            first = i;
            firstStart = start;
            haveFirst = true;
          }
          if (haveFirst && (oldTo.column < end || lastPiece)) {
            last = i;
            lastEnd = end;
            break;
          }
          start = end;
        }
        std::vector<KeptPiece> cut;
        // With pieces of 1024, 1024 and 952, deleting columns 1000 to 1100 touches the first two.
        // They end at 2048, so 0 to 1948 is cut again into 1024 and 924, and the third piece is
        // kept.
        Cut(lineNow, firstStart, lastEnd + newTo.column - oldTo.column, cut);
        pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(first),
                     pieces.begin() + static_cast<std::ptrdiff_t>(last) + 1);
        pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(first), cut.begin(), cut.end());
        it->length = lineNow.size();
        // Pieces before first are unchanged, so the start of first still holds; LongLineOf
        // computes the later ones when next asked.
        it->validStarts = std::min(it->validStarts, first + 1);
        break;
      }
      return;
    }
    auto gone = [&](qsizetype line) { return line >= from.line && line <= oldTo.line; };
    std::erase_if(longLines_, [&](const LongLine& l) { return gone(l.line); });
    std::erase_if(layouts_, [&](const CachedLayout& l) { return gone(l.line); });
    const qsizetype shift = newTo.line - oldTo.line;
    reach_ = -1;
    for (LongLine& l : longLines_) {
      if (l.line > oldTo.line) l.line += shift;
      reach_ = std::max(reach_, l.line);
    }
    for (CachedLayout& l : layouts_) {
      if (l.line > oldTo.line) l.line += shift;
      reach_ = std::max(reach_, l.line);
    }
  } catch (...) {
    // Cutting may run out of memory halfway, and Changed and Copied are noexcept. Empty caches are
    // always correct and only cost laying out again.
    Forget();
  }
}

void Layout::Forget() {
  longLines_.clear();
  layouts_.clear();
  reach_ = -1;
  preeditLayout_.reset();
}

}  // namespace logfield
