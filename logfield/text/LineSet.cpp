/*
 * Builds and reads line numbers coded as distances. Appends go to the last chunk, which Open
 * replaces once it is full; At and IndexOf find a chunk by binary search and read from the copy
 * Decoded unpacks. That copy is shared by the const readers too, so calls from several threads
 * need a lock outside, and the reference Decoded returns holds its numbers only until another
 * chunk is decoded or the set is cleared.
 */
#include "LineSet.h"

#include <algorithm>

namespace logfield {
namespace {

// Lowest seven bits first, the high bit meaning that more follow: 300 becomes 0xAC 0x02.
void PutVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

}  // namespace

void LineRun::Add(qsizetype line) {
  if (count == 0) {
    first = line;
  } else {
    PutVarint(deltas, static_cast<std::uint64_t>(line - last));
  }
  last = line;
  ++count;
}

// Stores first but leaves last, count and count_ to the caller, which must update them at once or
// the next distance is measured from the wrong line.
LineSet::Chunk& LineSet::Open(qsizetype first) {
  if (chunks_.empty() || chunks_.back().count >= kChunk) {
    // A closed chunk gives back what its string reserved.
    if (!chunks_.empty()) chunks_.back().deltas.shrink_to_fit();
    Chunk chunk;
    chunk.index = count_;
    chunk.first = chunk.last = first;
    chunks_.push_back(std::move(chunk));
    return chunks_.back();
  }
  Chunk& chunk = chunks_.back();
  PutVarint(chunk.deltas, static_cast<std::uint64_t>(first - chunk.last));
  return chunk;
}

void LineSet::Append(qsizetype line) {
  Chunk& chunk = Open(line);
  chunk.last = line;
  ++chunk.count;
  ++count_;
}

void LineSet::Append(const LineRun& run) {
  if (run.Empty()) return;
  Chunk& chunk = Open(run.first);
  chunk.deltas += run.deltas;
  chunk.last = run.last;
  chunk.count += run.count;
  count_ += run.count;
}

void LineSet::Clear() {
  chunks_.clear();
  count_ = 0;
  // Without this, a new chunk 0 with the old one's count would be served the old numbers.
  cached_ = SIZE_MAX;
  decoded_.clear();
  decoded_.shrink_to_fit();
}

void LineSet::Shrink() {
  if (!chunks_.empty()) chunks_.back().deltas.shrink_to_fit();
  chunks_.shrink_to_fit();
}

const std::vector<qsizetype>& LineSet::Decoded(std::size_t c) const {
  const Chunk& chunk = chunks_[c];
  // Chunks only grow at the end, so an equal count means equal numbers.
  if (cached_ == c && cachedCount_ == chunk.count) return decoded_;
  decoded_.clear();
  decoded_.reserve(static_cast<std::size_t>(chunk.count));
  qsizetype line = chunk.first;
  decoded_.push_back(line);
  std::uint64_t v = 0;
  int shift = 0;
  for (const char ch : chunk.deltas) {
    const auto byte = static_cast<unsigned char>(ch);
    v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (byte & 0x80) {
      shift += 7;
      continue;
    }
    line += static_cast<qsizetype>(v);
    decoded_.push_back(line);
    v = 0;
    shift = 0;
  }
  cached_ = c;
  cachedCount_ = chunk.count;
  return decoded_;
}

qsizetype LineSet::At(qsizetype index) const {
  const auto it = std::upper_bound(chunks_.begin(), chunks_.end(), index,
                                   [](qsizetype i, const Chunk& c) { return i < c.index; });
  // With chunks starting at 0, 4096 and 8192, index 5000 finds the third and steps back to the
  // second, at position 904.
  const auto c = static_cast<std::size_t>(it - chunks_.begin() - 1);
  return Decoded(c)[static_cast<std::size_t>(index - chunks_[c].index)];
}

qsizetype LineSet::IndexOf(qsizetype line) const {
  // The first chunk whose last number is at or after line holds it.
  const auto it = std::lower_bound(chunks_.begin(), chunks_.end(), line,
                                   [](const Chunk& c, qsizetype l) { return c.last < l; });
  if (it == chunks_.end()) return count_;
  const auto c = static_cast<std::size_t>(it - chunks_.begin());
  const std::vector<qsizetype>& lines = Decoded(c);
  return it->index + (std::lower_bound(lines.begin(), lines.end(), line) - lines.begin());
}

std::size_t LineSet::Bytes() const {
  std::size_t bytes = sizeof(*this) + chunks_.capacity() * sizeof(Chunk);
  for (const Chunk& c : chunks_) {
    // A short string lives inside its chunk.
    if (c.deltas.capacity() > 15) bytes += c.deltas.capacity() + 1;
  }
  return bytes;
}

}  // namespace logfield
