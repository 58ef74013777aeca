// A growing, ordered set of line numbers, kept small: the lines a filter
// shows. Each number is stored as its distance from the one before, in a
// variable number of bytes (seven bits a byte), in chunks of a few
// thousand numbers; each chunk keeps where it starts in the set and in
// the text, so that the i-th number costs a binary search and decoding one
// chunk. A filter that matches one line in a thousand costs about two
// bytes a line, one that matches most lines one.
//
// LineRun is the same coding for one stretch of lines, made on the
// thread that found them and appended whole to a set on the thread that
// owns it.
#pragma once

#include <QtGlobal>

#include <cstdint>
#include <string>
#include <vector>

namespace logfield {

struct LineRun {
  qsizetype first = -1;
  qsizetype last = -1;
  qsizetype count = 0;
  std::string deltas;  // the distances after the first, as varints

  // line > last.
  void Add(qsizetype line);
  bool Empty() const { return count == 0; }
};

class LineSet {
 public:
  // A chunk closes once it holds this many numbers.
  static constexpr qsizetype kChunk = 4096;

  qsizetype Count() const { return count_; }
  bool Empty() const { return count_ == 0; }
  // The index-th number, 0 <= index < Count().
  qsizetype At(qsizetype index) const;
  // The index of the first number at or after line; Count() if none.
  qsizetype IndexOf(qsizetype line) const;
  qsizetype Last() const { return chunks_.empty() ? -1 : chunks_.back().last; }

  // line > Last().
  void Append(qsizetype line);
  // run.first > Last().
  void Append(const LineRun& run);
  void Clear();
  // Gives back what the open chunk reserved for more: once a pass ends.
  void Shrink();

  // What the set holds, its index included.
  std::size_t Bytes() const;

 private:
  struct Chunk {
    qsizetype index = 0;  // of its first number in the set
    qsizetype first = 0;
    qsizetype last = 0;
    qsizetype count = 0;
    std::string deltas;
  };
  const std::vector<qsizetype>& Decoded(std::size_t chunk) const;
  Chunk& Open(qsizetype first);

  std::vector<Chunk> chunks_;
  qsizetype count_ = 0;
  // The chunk decoded last: a paint asks for a screenful of neighbours.
  mutable std::size_t cached_ = SIZE_MAX;
  mutable qsizetype cachedCount_ = 0;
  mutable std::vector<qsizetype> decoded_;
};

}  // namespace logfield
