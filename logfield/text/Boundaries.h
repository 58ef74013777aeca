// Where the caret may stand and where words begin within one line of the
// field, by Qt's boundary finder. The finder only ever sees a window of the
// line around the place asked about, so a line of megabytes costs what the
// window costs.
#pragma once

#include <QString>

#include <functional>
#include <utility>

namespace logfield {

// One line's characters [from, to) as a string; to is at most the length.
using LineSlice = std::function<QString(qsizetype from, qsizetype to)>;

class LineBoundaries {
 public:
  LineBoundaries(qsizetype length, LineSlice slice) : length_(length), slice_(std::move(slice)) {}

  // The caret stops between grapheme clusters only: a base and its marks,
  // a surrogate pair, an emoji sequence are one step. At the line's ends
  // these return the end itself.
  qsizetype NextGrapheme(qsizetype column) const;
  qsizetype PreviousGrapheme(qsizetype column) const;
  // The start of the next word, or the line's end; the start of the word
  // at or before the column, or the line's start.
  qsizetype NextWordStart(qsizetype column) const;
  qsizetype PreviousWordStart(qsizetype column) const;
  // The word, run of spaces or mark that the character at column belongs
  // to (the one before it at the line's end).
  std::pair<qsizetype, qsizetype> ItemAt(qsizetype column) const;
  // The column itself where the caret may stand there, else the start of
  // the cluster it falls in: for positions that come from outside (a click,
  // an input method, an assistive tool), never between two halves of a
  // character.
  qsizetype Snapped(qsizetype column) const;
  // True where the finder's boundary at column would split what Unicode
  // keeps as one cluster: a surrogate pair, a base and its marks, a
  // regional-indicator pair, a joined emoji sequence. Qt's finder reports
  // such boundaries after some Indic letters; every boundary passes here.
  bool Joined(qsizetype column) const;

 private:
  enum class Kind { Grapheme, Word };
  // The nearest boundary after (forward) or before column; with
  // startsOnly, only boundaries where a word starts count.
  qsizetype Find(Kind kind, qsizetype column, bool forward, bool startsOnly) const;
  // After a pictograph Qt's finder pairs regional indicators from the wrong
  // one: the first (forward) or last boundary strictly between from and to
  // that ends a pair counted from the run's start, or -1.
  qsizetype PairBetween(qsizetype from, qsizetype to, bool forward) const;
  // Every position is a boundary between two characters this simple.
  bool Simple(qsizetype from, qsizetype to) const;

  qsizetype length_;
  LineSlice slice_;
};

}  // namespace logfield
