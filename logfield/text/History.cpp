/*
 * Turns a stream of finished edits into a bounded list of undo steps. Record first drops the steps
 * that could be redone, then lets Merge try to grow the newest step, and adds a new one only if
 * that fails; Trim then makes room from the oldest end. bytes_ must stay the sum of BytesOf over
 * the steps, so a change to a step or to the deque has to adjust it too.
 */
#include "History.h"

#include <QStringView>

#include <utility>

namespace logfield {

namespace {

char32_t FirstOf(QStringView s) {
  if (s.isEmpty()) return 0;
  if (s.size() >= 2 && s[0].isHighSurrogate() && s[1].isLowSurrogate()) {
    return QChar::surrogateToUcs4(s[0], s[1]);
  }
  return s[0].unicode();
}

char32_t LastOf(QStringView s) {
  const qsizetype n = s.size();
  if (n == 0) return 0;
  if (n >= 2 && s[n - 1].isLowSurrogate() && s[n - 2].isHighSurrogate()) {
    return QChar::surrogateToUcs4(s[n - 2], s[n - 1]);
  }
  return s[n - 1].unicode();
}

// Letters, digits and marks make words; a step ends where one begins.
bool InWord(char32_t c) {
  return c == U'_' || QChar::isLetterOrNumber(c) || QChar::isMark(c);
}

}  // namespace

void History::SetMaxBytes(std::size_t bytes) {
  maxBytes_ = bytes;
  Trim();
}

std::size_t History::BytesOf(const Step& step) {
  return sizeof(Step) +
         static_cast<std::size_t>(step.removed.size() + step.inserted.size()) * sizeof(QChar);
}

bool History::Fits(qsizetype removedChars, qsizetype insertedChars) const {
  return sizeof(Step) + static_cast<std::size_t>(removedChars + insertedChars) * sizeof(QChar) <=
         maxBytes_;
}

// With at {3, 5} and "ab\ncde" there is one break, at index 2 of 6, so the end is {4, 6 - 2 - 1} =
// {4, 3}.
Pos History::EndOf(Pos at, const QString& text) {
  const qsizetype breaks = text.count(QLatin1Char('\n'));
  if (breaks == 0) return {at.line, at.column + text.size()};
  return {at.line + breaks, text.size() - text.lastIndexOf(QLatin1Char('\n')) - 1};
}

bool History::Merge(Step& last, const Step& next) const {
  if (last.kind != next.kind || next.kind == EditKind::Other || next.ms - last.ms >= kPauseMs) {
    return false;
  }
  switch (next.kind) {
    case EditKind::Typing:
      if (!next.removed.isEmpty() || EndOf(last.at, last.inserted) != next.at) return false;
      // After "foo " a typed "b" starts a new step, while the space after "foo" still joined it.
      if (!InWord(LastOf(last.inserted)) && InWord(FirstOf(next.inserted))) return false;
      last.inserted += next.inserted;
      break;
    case EditKind::DeleteBack:
      if (!last.inserted.isEmpty() || !next.inserted.isEmpty() ||
          EndOf(next.at, next.removed) != last.at) {
        return false;
      }
      // Deleting back through "foo bar" takes " bar" as one step; the "o" before it begins the
      // next.
      if (InWord(LastOf(next.removed)) && !InWord(FirstOf(last.removed))) return false;
      last.removed.prepend(next.removed);
      last.at = next.at;
      break;
    case EditKind::DeleteForward:
      if (!last.inserted.isEmpty() || !next.inserted.isEmpty() || next.at != last.at) return false;
      if (InWord(FirstOf(next.removed)) && !InWord(LastOf(last.removed))) return false;
      last.removed += next.removed;
      break;
    case EditKind::Other:
      return false;
  }
  // The pause counts from the latest edit, so typing at 0, 900 and 1800 ms can still be one step.
  last.ms = next.ms;
  return true;
}

void History::Record(Step step) noexcept {
  try {
    while (steps_.size() > done_) {
      bytes_ -= BytesOf(steps_.back());
      steps_.pop_back();
    }
    if (!Fits(step.removed.size(), step.inserted.size())) {
      Clear();
      return;
    }
    // Reading the seal also lifts it, so only the first edit after an undo or redo is kept apart.
    const bool sealed = std::exchange(sealed_, false);
    if (!steps_.empty() && !sealed) {
      Step& last = steps_.back();
      const std::size_t before = BytesOf(last);
      if (Merge(last, step)) {
        // Merge only ever lengthens the texts, so this unsigned difference cannot wrap.
        bytes_ += BytesOf(last) - before;
        Trim();
        return;
      }
    }
    steps_.push_back(std::move(step));
    bytes_ += BytesOf(steps_.back());
    ++done_;
    Trim();
  } catch (...) {
    Clear();
  }
}

void History::Clear() noexcept {
  steps_.clear();
  done_ = 0;
  bytes_ = 0;
}

void History::Trim() {
  while (bytes_ > maxBytes_ && !steps_.empty()) {
    bytes_ -= BytesOf(steps_.front());
    steps_.pop_front();
    if (done_ > 0) --done_;
  }
}

}  // namespace logfield
