// The user's edits of the field, for undo and redo. Each step is one
// replacement: at a place, what was removed and what was put there, with
// the caret and anchor from before. Text appended at the end by the program
// is never recorded: it only ever lands behind every recorded place, so the
// places stay valid.
//
// The history is bounded by the bytes its texts hold; when a new step goes
// beyond the bound the oldest steps go, and an edit larger than the whole
// bound cannot be undone and empties the history.
#pragma once

#include "LineStore.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>

namespace logfield {

// What kind of edit a user's change is: consecutive edits of the same kind,
// next to each other and without a pause, become one undo step.
enum class EditKind { Other, Typing, DeleteBack, DeleteForward };

class History {
 public:
  struct Step {
    Pos at;
    QString removed;   // lines joined by "\n"
    QString inserted;  // lines joined by "\n"
    Pos caretBefore;
    Pos anchorBefore;
    EditKind kind = EditKind::Other;
    std::int64_t ms = 0;  // when it was last extended
  };

  static constexpr std::size_t kDefaultBytes = std::size_t{8} << 20;
  // Typing after a pause this long starts a new step.
  static constexpr std::int64_t kPauseMs = 1000;

  explicit History(std::size_t maxBytes = kDefaultBytes) : maxBytes_(maxBytes) {}

  bool CanUndo() const { return done_ > 0; }
  bool CanRedo() const { return done_ < steps_.size(); }
  std::size_t Bytes() const { return bytes_; }
  std::size_t MaxBytes() const { return maxBytes_; }
  void SetMaxBytes(std::size_t bytes);

  // Whether an edit that removes and inserts this many characters fits at
  // all; one that does not must Clear instead of being recorded.
  bool Fits(qsizetype removedChars, qsizetype insertedChars) const;

  // Records an edit that has been made. Drops what could be redone. On an
  // exception the history is emptied: no step refers to a text it missed.
  void Record(Step step) noexcept;
  void Clear() noexcept;

  // The step to undo or redo; Undone and Redone move past it once the text
  // is changed back. Only when CanUndo / CanRedo. The next edit after
  // either starts a step of its own.
  const Step& ToUndo() const { return steps_[done_ - 1]; }
  const Step& ToRedo() const { return steps_[done_]; }
  void Undone() noexcept {
    --done_;
    sealed_ = true;
  }
  void Redone() noexcept {
    ++done_;
    sealed_ = true;
  }

  // Where text inserted at a place ends; text uses "\n" only.
  static Pos EndOf(Pos at, const QString& text);

 private:
  static std::size_t BytesOf(const Step& step);
  bool Merge(Step& last, const Step& next) const;
  void Trim();

  std::deque<Step> steps_;
  std::size_t done_ = 0;  // steps_[0, done_) can be undone, the rest redone
  std::size_t bytes_ = 0;
  std::size_t maxBytes_;
  bool sealed_ = false;  // the last step takes no more edits
};

}  // namespace logfield
