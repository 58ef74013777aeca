#include "Boundaries.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace logfield {
namespace {

// Context the finder needs on the far side of the place asked about: rules
// such as regional-indicator pairs and emoji sequences look back this far.
constexpr qsizetype kContext = 32;
constexpr qsizetype kFirstReach = 64;

bool Regional(char32_t c) {
  return c >= 0x1F1E6 && c <= 0x1F1FF;
}

// What joins the character before it into its cluster: marks, the joiners,
// emoji modifiers and tags.
bool Extending(char32_t c) {
  switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
      return true;
    default:
      return c == 0x200C || c == 0x200D || (c >= 0x1F3FB && c <= 0x1F3FF) ||
             (c >= 0xE0020 && c <= 0xE007F);
  }
}

// Extended pictographic characters, the blocks emoji come from; a joiner
// between two of them keeps them one cluster.
bool Pictographic(char32_t c) {
  if (c >= 0x1F000) {
    return (c <= 0x1FAFF && !Regional(c) && !(c >= 0x1F3FB && c <= 0x1F3FF)) ||
           (c >= 0x1FC00 && c <= 0x1FFFD);
  }
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00A9, 0x00A9}, {0x00AE, 0x00AE}, {0x203C, 0x203C}, {0x2049, 0x2049}, {0x2122, 0x2122},
      {0x2139, 0x2139}, {0x2194, 0x2199}, {0x21A9, 0x21AA}, {0x231A, 0x231B}, {0x2328, 0x2328},
      {0x2388, 0x2388}, {0x23CF, 0x23CF}, {0x23E9, 0x23F3}, {0x23F8, 0x23FA}, {0x24C2, 0x24C2},
      {0x25AA, 0x25AB}, {0x25B6, 0x25B6}, {0x25C0, 0x25C0}, {0x25FB, 0x25FE}, {0x2600, 0x27BF},
      {0x2934, 0x2935}, {0x2B05, 0x2B07}, {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55},
      {0x3030, 0x3030}, {0x303D, 0x303D}, {0x3297, 0x3297}, {0x3299, 0x3299}};
  return std::any_of(std::begin(kRanges), std::end(kRanges),
                     [c](const auto& r) { return c >= r.first && c <= r.second; });
}

// The code point that ends just before i, and where it starts; a lone
// surrogate is one of its own.
char32_t Before(QStringView s, qsizetype& i) {
  const QChar c = s[--i];
  if (c.isLowSurrogate() && i > 0 && s[i - 1].isHighSurrogate()) {
    --i;
    return QChar::surrogateToUcs4(s[i], c);
  }
  return c.unicode();
}

char32_t At(QStringView s, qsizetype i) {
  if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
    return QChar::surrogateToUcs4(s[i], s[i + 1]);
  }
  return s[i].unicode();
}

}  // namespace

bool LineBoundaries::Joined(qsizetype column) const {
  if (column <= 0 || column >= length_) return false;
  for (qsizetype reach = kContext;; reach *= 4) {
    const qsizetype from = std::max<qsizetype>(0, column - reach);
    const QString text = slice_(from, std::min(length_, column + 2));
    const qsizetype at = column - from;
    // The first unit read may be the second half of a pair cut off.
    const qsizetype first = from == 0 ? 0 : 1;
    if (text[at - 1].isHighSurrogate() && text[at].isLowSurrogate()) return true;
    const char32_t next = At(text, at);
    qsizetype i = at;
    const char32_t previous = Before(text, i);
    // Nothing joins a control character, a tab among them.
    if (QChar::category(previous) == QChar::Other_Control) return false;
    if (Extending(next)) return true;
    if (previous == 0x200D && Pictographic(next)) {
      // A joiner after a pictograph and its marks.
      while (i > first) {
        const char32_t c = Before(text, i);
        if (Pictographic(c)) return true;
        if (!Extending(c)) return false;
      }
      if (from == 0) return false;
      continue;  // the marks reach beyond what was read
    }
    if (!Regional(previous) || !Regional(next)) return false;
    // Indicators pair up from the start of their run.
    qsizetype run = 1;
    while (i > first) {
      if (!Regional(Before(text, i))) return run % 2 == 1;
      ++run;
    }
    if (from == 0) return run % 2 == 1;
  }
}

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
    } while (p >= 0 &&
             ((startsOnly && !(finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem)) ||
              Joined(from + p)));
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

qsizetype LineBoundaries::PairBetween(qsizetype from, qsizetype to, bool forward) const {
  // The indicator before a candidate may begin before from (from may even
  // stand inside it).
  const qsizetype start = std::max<qsizetype>(0, from - 2);
  if (to - start < 4) return -1;
  const QString text = slice_(start, to);
  const qsizetype n = text.size();
  const qsizetype first = std::max<qsizetype>(2, from - start + 1);
  for (qsizetype k = forward ? first : n - 2; forward ? k <= n - 2 : k >= first;
       k += forward ? 1 : -1) {
    if (!text[k - 1].isLowSurrogate() || !Regional(At(text, k - 2)) || !Regional(At(text, k))) {
      continue;
    }
    if (!Joined(start + k)) return start + k;
  }
  return -1;
}

qsizetype LineBoundaries::NextGrapheme(qsizetype column) const {
  if (column >= length_) return length_;
  if (Simple(column, column + 2)) return column + 1;
  const qsizetype next = Find(Kind::Grapheme, column, true, false);
  const qsizetype pair = PairBetween(column, next, true);
  return pair >= 0 ? pair : next;
}

qsizetype LineBoundaries::PreviousGrapheme(qsizetype column) const {
  if (column <= 0) return 0;
  if (Simple(column - 2, column)) return column - 1;
  const qsizetype previous = Find(Kind::Grapheme, column, false, false);
  const qsizetype pair = PairBetween(previous, column, false);
  return pair >= 0 ? pair : previous;
}

qsizetype LineBoundaries::NextWordStart(qsizetype column) const {
  if (column >= length_) return length_;
  return Find(Kind::Word, column, true, true);
}

qsizetype LineBoundaries::PreviousWordStart(qsizetype column) const {
  if (column <= 0) return 0;
  return Find(Kind::Word, column, false, true);
}

qsizetype LineBoundaries::Snapped(qsizetype column) const {
  if (column <= 0) return 0;
  if (column >= length_) return length_;
  if (Simple(column - 1, column + 1)) return column;
  return PreviousGrapheme(NextGrapheme(column));
}

std::pair<qsizetype, qsizetype> LineBoundaries::ItemAt(qsizetype column) const {
  if (length_ == 0) return {0, 0};
  const qsizetype c = std::clamp<qsizetype>(column, 0, length_ - 1);
  return {Find(Kind::Word, c + 1, false, false), Find(Kind::Word, c, true, false)};
}

}  // namespace logfield
