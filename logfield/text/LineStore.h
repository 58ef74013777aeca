// The text of the log field as a list of lines, compact enough for a log that is
// never trimmed and runs for days. Lines live in blocks of a few thousand.
// A block is open (its characters in one string, one byte per character
// while code page 1252 fits and UTF-16 for good once a character does not,
// plus the end of each line) or sealed: its text, lines joined by "\n",
// compressed with zstd, and nothing per line. The block being appended to
// and the few blocks edited last are open; every other block is sealed.
// Reading a sealed block decompresses it into a small cache; editing it opens it.
// Nothing is ever dropped.
//
// Positions, lengths and line numbers are 64-bit throughout.
//
// Exception safety: an Insert or Remove that throws (std::bad_alloc) leaves
// the text as it was. Main thread only: const members fill the read cache.
#pragma once

#include "LineView.h"
#include "Repacker.h"

#include <logfield/Pos.h>

#include <QString>
#include <QStringView>
#include <QVarLengthArray>

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace logfield {

struct OpenBlock;
struct SealedBlock;
class PairSummary;

// How big the storage's blocks grow and how many stay decompressed. Tests
// make them small.
struct StoreLimits {
  // Enough lines that a sealed block of short log lines compresses to a
  // fraction of a byte per line, few enough that decompressing one to paint a
  // screen costs tens of microseconds.
  qsizetype blockLines = 4096;
  // Long lines start a new block sooner, so that a block stays cheap to
  // decompress.
  qsizetype blockUnits = 128 * 1024;
  // Blocks the user edited lately stay open besides the last one.
  qsizetype spareOpen = 4;
  qsizetype cacheBlocks = 8;
  // The resolution of the lines' times in microseconds. Milliseconds: what the
  // gutter shows, and a steady stream's deltas then compress to almost
  // nothing, where microseconds' jitter costs bits on every line.
  std::int64_t timeTick = 1000;
  // A sealed block is packed again, tighter, on a background thread once
  // this many blocks have been sealed after it, or once it has been sealed
  // for repackIdle; negative: never. Readers never wait for it: it costs
  // the thread that seals nothing but a hand-over.
  qsizetype repackAfter = 16;
  std::chrono::milliseconds repackIdle{10000};
};

class LineStore {
 public:
  // Told of every change of the text, in order, so that what a reader keeps
  // about lines (the view's widths and layouts) follows it. The text is
  // readable in each call: before the change in Changing, after it in Changed.
  // A watcher must not throw: the change is made, or about to be.
  class Watcher {
   public:
    // [from, to) is about to be replaced; from == to for an insert.
    virtual void Changing(const LineStore& text, Pos from, Pos to) noexcept = 0;
    // What stood from `from` to oldTo now ends at newTo.
    virtual void Changed(const LineStore& text, Pos from, Pos oldTo, Pos newTo) noexcept = 0;
    // Lines [first, first + count) were put in before the last, empty line,
    // each a copy of the same line: reading one tells about all.
    virtual void Copied(const LineStore& text, qsizetype first, qsizetype count) noexcept = 0;
    // The text is one empty line again.
    virtual void Cleared(const LineStore& text) noexcept = 0;

   protected:
    ~Watcher() = default;
  };

  // What the text costs: the tests hold the blocks to their bounds with it.
  struct Usage {
    qsizetype blocks = 0;
    qsizetype sealed = 0;
    qsizetype open = 0;
    qsizetype repacked = 0;        // sealed blocks packed again
    std::size_t sealedBytes = 0;   // compressed text and times of the sealed blocks
    std::size_t summaryBytes = 0;  // the sealed blocks' summaries
    std::size_t openBytes = 0;     // characters, line ends and times of the open ones
    // Decompressed copies for reading, and the codec's buffers and contexts.
    std::size_t cacheBytes = 0;
  };
  // What the background repack has done so far.
  using Repacking = Repacker::Progress;

  using Limits = StoreLimits;
  using Clock = std::chrono::system_clock;

  LineStore();
  explicit LineStore(const Limits& limits);
  ~LineStore();
  LineStore(const LineStore&) = delete;
  LineStore& operator=(const LineStore&) = delete;

  // Never less than 1: an empty text is one empty line.
  qsizetype Count() const { return count_; }
  qsizetype Length(qsizetype line) const;
  QString Line(qsizetype line) const;
  LineView View(qsizetype line) const;
  bool LastLineEmpty() const;
  Pos End() const;

  // Characters of the whole text with each line break counted as one, and
  // the offset of a position in that count, and back. O(log blocks).
  qsizetype Size() const;
  qsizetype OffsetOf(Pos pos) const;
  Pos PosAt(qsizetype offset) const;

  // Line breaks in text are "\n", "\r\n", "\r" or U+2029. Returns the
  // position behind the inserted text.
  //
  // Every line carries a time: a line the insert breaks off or starts, and an
  // empty line it puts characters into, takes the time given (now() without
  // one); the lines around keep theirs. A line two lines were joined into
  // keeps the first one's.
  Pos Insert(Pos at, QStringView text);
  Pos Insert(Pos at, QStringView text, Clock::time_point time);
  void Remove(Pos from, Pos to);
  // Appends count copies of line, each ended by a break, in time and memory
  // that grow with count / block size: full blocks of copies share one
  // compressed text. The same as count Inserts at End() otherwise; one that
  // fails has put in some whole copies and no part of one.
  void AppendRepeated(QStringView line, qsizetype count);
  void AppendRepeated(QStringView line, qsizetype count, Clock::time_point time);
  void Clear();

  // The time of a line, at the resolution of Limits::timeTick.
  Clock::time_point Time(qsizetype line) const;
  // That resolution in microseconds.
  std::int64_t TimeTick() const { return std::max<std::int64_t>(limits_.timeTick, 1); }

  // Lines joined by "\n".
  QString Text(Pos from, Pos to) const;
  QString All() const { return Text({}, End()); }
  // The same text in pieces, in order, without building it whole; stops
  // when sink returns false.
  void Read(Pos from, Pos to, const std::function<bool(QStringView)>& sink) const;

  // One watcher at a time; null for none.
  void Watch(Watcher* watcher) { watcher_ = watcher; }

  Usage Memory() const;
  Repacking RepackProgress() const;
  // Packs every sealed block again now, on this thread, as the background
  // thread does once they are cold: for tests that need it at a known
  // moment.
  void RepackNow();

 private:
  using Open = OpenBlock;
  using Sealed = SealedBlock;
  class Cache;

  // Open or sealed: exactly one of the two is set.
  struct Block {
    qsizetype first = 0;   // its first line's number
    qsizetype offset = 0;  // its first character's offset in the text
    std::shared_ptr<const Sealed> sealed;
    std::unique_ptr<Open> open;

    qsizetype Lines() const;
    qsizetype Units() const;
  };

  class Builder;

  std::size_t BlockOf(qsizetype line) const;
  const Block& BlockHolding(qsizetype line) const;
  std::size_t BlockAtOffset(qsizetype offset) const;
  // The block's open form: itself, or its unpacked copy in the cache.
  const Open& Unpacked(const Block& block) const;
  // Block b open, to be edited: unpacked from its sealed form if need be.
  Open& OpenForEdit(std::size_t b);
  void MarkEdited(std::size_t b);
  bool Seal(Block& block) const;
  // An open block's sealed form, handed on to the repack; null without
  // memory for it.
  std::shared_ptr<const Sealed> Compress(const Open& open) const noexcept;
  void SealSpare();
  void Renumber(std::size_t fromBlock);
  void Replace(std::size_t from, std::size_t to, std::vector<std::unique_ptr<Open>>& built);
  bool AppendFast(QStringView text, Pos& end);
  // An append's lines; the log's appends hold two and allocate nothing.
  using Segments = QVarLengthArray<QStringView, 4>;
  void AppendInPlace(Open& open, const Segments& segments);
  void PutSegment(Open& open, QStringView chars) const noexcept;
  bool SealAndStartNext(QStringView head, QStringView tail);
  void InsertInLine(qsizetype line, qsizetype column, QStringView chars);
  void RemoveText(Pos from, Pos to);
  Pos InsertLines(Pos at, QStringView text);

  std::int64_t Ticks(Clock::time_point time) const;

  const Limits limits_;
  // The time the edit under way gives the lines it makes, in ticks.
  std::int64_t editTime_ = 0;
  // A deque: a log of millions of blocks never moves them all to grow.
  std::deque<Block> blocks_;
  qsizetype count_ = 1;
  qsizetype openCount_ = 1;
  std::uint64_t clock_ = 0;  // orders the open blocks by last edit
  std::unique_ptr<Cache> cache_;
  Watcher* watcher_ = nullptr;
  // Last, so that its thread stops before anything else goes.
  std::unique_ptr<Repacker> repacker_;

 public:
  // The text as it is now, for reading on other threads while this one
  // goes on editing: sealed blocks share their compressed bytes (immutable),
  // open ones are copied (the last block and the few edited lately, all
  // small). A line never spans two blocks: each block's text is its lines
  // joined by "\n", and the break between blocks is implied.
  struct Snapshot {
    // A block as it was: where it stands in the text, and its text and
    // times for a BlockReader.
    class Block {
     public:
      qsizetype first = 0;   // its first line's number
      qsizetype offset = 0;  // its first character's offset in the text
      qsizetype lines = 0;
      qsizetype units = 0;  // characters, the lines' "\n" included

      // Both hold the same sealed text: a block nothing changed between
      // two snapshots.
      bool SameSealedText(const Block& other) const {
        return sealed_ != nullptr && sealed_ == other.sealed_;
      }
      // What a sealed block's text holds; null for an open one, which a
      // search always reads.
      const PairSummary* Summary() const;
      bool Wide() const;

     private:
      friend class LineStore;
      friend class BlockReader;
      friend struct SnapshotTesting;          // the tests' way to a damaged block
      std::shared_ptr<const Sealed> sealed_;  // shared with the store
      std::shared_ptr<const Open> open_;      // a copy of its text and times
    };
    // The blocks in order, in immutable chunks of kChunk: a chunk of sealed
    // blocks nothing has changed since is shared with the snapshots before.
    class Blocks {
     public:
      static constexpr std::size_t kChunk = 256;
      using Chunk = std::vector<Block>;
      class Iterator;
      using value_type = Block;
      using size_type = std::size_t;
      using const_iterator = Iterator;
      using iterator = Iterator;

      std::size_t size() const { return size_; }
      bool empty() const { return size_ == 0; }
      const Block& operator[](std::size_t i) const { return (*chunks_[i / kChunk])[i % kChunk]; }
      const Block& front() const { return (*this)[0]; }
      const Block& back() const { return (*this)[size_ - 1]; }
      Iterator begin() const;
      Iterator end() const;
      // Every chunk holds kChunk blocks but the last.
      const std::vector<std::shared_ptr<const Chunk>>& Chunks() const { return chunks_; }
      // Block i in this snapshot only: its chunk is copied, so that other
      // snapshots sharing it keep theirs.
      void Replace(std::size_t i, Block block) {
        auto chunk = std::make_shared<Chunk>(*chunks_[i / kChunk]);
        (*chunk)[i % kChunk] = std::move(block);
        chunks_[i / kChunk] = std::move(chunk);
      }

     private:
      friend class LineStore;
      std::vector<std::shared_ptr<const Chunk>> chunks_;
      std::size_t size_ = 0;
    };
    Blocks blocks;
    qsizetype lines = 1;
    qsizetype size = 0;  // as Size()
    std::int64_t timeTick = 1000;

    // What it holds: for the bench's figures and the tests.
    struct Usage {
      std::size_t sealedBytes = 0;  // packed text and times, shared with the store
      std::size_t copiedBytes = 0;  // the open blocks' text and times, copied
      std::size_t largestText = 0;  // the bytes of the largest block's text unpacked
    };
    Usage Memory() const;
  };
  // O(blocks / kChunk), the chunks changed since the last snapshot and the
  // open blocks' characters; unpacks no block.
  Snapshot TakeSnapshot() const;

 private:
  // Every public member that changes blocks calls this first with the first
  // block it may change, open, renumber or drop.
  void DropSnapshotChunks(std::size_t fromBlock) noexcept;
  // TakeSnapshot's chunks, null where one must be built again. Only whole
  // chunks of sealed blocks are kept.
  mutable std::vector<std::shared_ptr<const Snapshot::Blocks::Chunk>> snapChunks_;
};

// Random access by index, for std::upper_bound and range-for.
class LineStore::Snapshot::Blocks::Iterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using iterator_concept = std::random_access_iterator_tag;
  using value_type = Block;
  using difference_type = std::ptrdiff_t;
  using pointer = const Block*;
  using reference = const Block&;

  Iterator() = default;
  reference operator*() const { return (*blocks_)[static_cast<std::size_t>(i_)]; }
  pointer operator->() const { return &**this; }
  reference operator[](difference_type n) const { return *(*this + n); }
  Iterator& operator++() { return *this += 1; }
  Iterator operator++(int) {
    Iterator was = *this;
    ++*this;
    return was;
  }
  Iterator& operator--() { return *this -= 1; }
  Iterator operator--(int) {
    Iterator was = *this;
    --*this;
    return was;
  }
  Iterator& operator+=(difference_type n) {
    i_ += n;
    return *this;
  }
  Iterator& operator-=(difference_type n) {
    i_ -= n;
    return *this;
  }
  friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
  friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
  friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
  friend difference_type operator-(const Iterator& a, const Iterator& b) { return a.i_ - b.i_; }
  friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }
  friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.i_ <=> b.i_; }

 private:
  friend class Blocks;
  Iterator(const Blocks* blocks, difference_type i) : blocks_(blocks), i_(i) {}
  const Blocks* blocks_ = nullptr;
  difference_type i_ = 0;
};

inline LineStore::Snapshot::Blocks::Iterator LineStore::Snapshot::Blocks::begin() const {
  return Iterator(this, 0);
}

inline LineStore::Snapshot::Blocks::Iterator LineStore::Snapshot::Blocks::end() const {
  return Iterator(this, static_cast<std::ptrdiff_t>(size_));
}

}  // namespace logfield
