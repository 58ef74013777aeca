#include "Boundaries.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace logfield {
namespace {

// Context the finder needs on the far side of the place asked about: rules
// such as regional-indicator pairs and emoji sequences look back this far.
constexpr qsizetype kContext = 32;
constexpr qsizetype kFirstReach = 64;

}  // namespace

bool LineBoundaries::Simple(qsizetype from, qsizetype to) const {
  // Below U+0300 there are no marks, joiners, surrogates or jamo, and a
  // line holds no CR LF: each such character is a cluster of its own.
  const QString text = slice_(std::max<qsizetype>(from, 0), std::min(to, length_));
  return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x300; });
}

qsizetype LineBoundaries::Find(Kind kind, qsizetype column, bool forward, bool startsOnly) const {
  const auto type =
      kind == Kind::Grapheme ? QTextBoundaryFinder::Grapheme : QTextBoundaryFinder::Word;
  for (qsizetype reach = kFirstReach;; reach *= 4) {
    const qsizetype from = std::max<qsizetype>(0, column - (forward ? kContext : reach));
    const qsizetype to = std::min(length_, column + (forward ? reach : 1));
    const QString text = slice_(from, to);
    QTextBoundaryFinder finder(type, text);
    finder.setPosition(column - from);
    qsizetype p = -1;
    do {
      p = forward ? finder.toNextBoundary() : finder.toPreviousBoundary();
    } while (p >= 0 && startsOnly &&
             !(finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem));
    // The window's own edges look like boundaries; only the line's are.
    if (forward) {
      if (p >= 0 && (from + p < to || to == length_)) return from + p;
      if (to == length_) return length_;
    } else {
      if (p > 0 || (p == 0 && from == 0)) return from + p;
      if (from == 0) return 0;
    }
  }
}

qsizetype LineBoundaries::NextGrapheme(qsizetype column) const {
  if (column >= length_) return length_;
  if (Simple(column, column + 2)) return column + 1;
  return Find(Kind::Grapheme, column, true, false);
}

qsizetype LineBoundaries::PreviousGrapheme(qsizetype column) const {
  if (column <= 0) return 0;
  if (Simple(column - 2, column)) return column - 1;
  return Find(Kind::Grapheme, column, false, false);
}

qsizetype LineBoundaries::NextWordStart(qsizetype column) const {
  if (column >= length_) return length_;
  return Find(Kind::Word, column, true, true);
}

qsizetype LineBoundaries::PreviousWordStart(qsizetype column) const {
  if (column <= 0) return 0;
  return Find(Kind::Word, column, false, true);
}

std::pair<qsizetype, qsizetype> LineBoundaries::ItemAt(qsizetype column) const {
  if (length_ == 0) return {0, 0};
  const qsizetype c = std::clamp<qsizetype>(column, 0, length_ - 1);
  return {Find(Kind::Word, c + 1, false, false), Find(Kind::Word, c, true, false)};
}

}  // namespace logfield
