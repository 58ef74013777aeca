#include "LineStore.h"

#include "Blocks.h"
#include "Repacker.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <iterator>
#include <new>

namespace logfield {

namespace {

bool IsBreak(QChar c) {
  return c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator;
}

// The pieces of a text between its breaks; "\r\n" is one break.
template <class Fn>
void ForEachSegment(QStringView text, Fn fn) {
  qsizetype from = 0;
  for (qsizetype k = 0; k <= text.size(); ++k) {
    if (k < text.size() && !IsBreak(text[k])) continue;
    fn(text.mid(from, k - from), k == text.size());
    if (k == text.size()) break;
    if (text[k] == u'\r' && k + 1 < text.size() && text[k + 1] == u'\n') ++k;
    from = k + 1;
  }
}

}  // namespace

qsizetype LineStore::Block::Lines() const {
  return open ? open->Lines() : sealed->lines;
}

qsizetype LineStore::Block::Units() const {
  return open ? open->Units() : sealed->units;
}

// Unpacked copies of the sealed blocks read last, and the codec that seals
// and unpacks them.
class LineStore::Cache {
 public:
  explicit Cache(std::size_t blocks) : entries_(std::max<std::size_t>(blocks, 1)) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  const Open& Get(const std::shared_ptr<const Sealed>& sealed) {
    Entry* slot = &entries_[0];
    for (Entry& e : entries_) {
      if (e.key == sealed) {
        e.used = ++clock_;
        return e.data;
      }
      if (e.used < slot->used) slot = &e;
    }
    slot->key.reset();
    Unpack(*sealed, slot->data);
    slot->key = sealed;
    slot->used = ++clock_;
    return slot->data;
  }

  // The unpacked form of sealed, taken out of the cache when it is there.
  std::unique_ptr<Open> Take(const std::shared_ptr<const Sealed>& sealed) {
    auto open = std::make_unique<Open>();
    for (Entry& e : entries_) {
      if (e.key != sealed) continue;
      // The block is to change: its unpacked copy goes with it.
      *open = std::move(e.data);
      e.data = Open();
      e.key.reset();
      e.used = 0;
      return open;
    }
    Unpack(*sealed, *open);
    return open;
  }

  // The unpacked form of a block just sealed, kept for its next reader or
  // its next edit: no need to unpack it again while it is warm.
  void Put(const std::shared_ptr<const Sealed>& sealed, Open&& data) noexcept {
    Entry* slot = &entries_[0];
    for (Entry& e : entries_) {
      if (e.used < slot->used) slot = &e;
    }
    slot->data = std::move(data);
    slot->key = sealed;
    slot->used = ++clock_;
  }

  // Null when compression fails (no memory): the block then stays open.
  std::shared_ptr<const Sealed> Compress(const Open& open) noexcept { return codec_.Seal(open); }
  std::shared_ptr<const PackedBlock> Repack(const Sealed& sealed) noexcept {
    return codec_.Repack(sealed);
  }

  void Clear() {
    for (Entry& e : entries_) {
      e.key.reset();
      e.data = Open();
      e.used = 0;
    }
  }

  std::size_t Bytes() const {
    std::size_t n = codec_.Bytes();
    for (const Entry& e : entries_) n += e.data.Bytes();
    return n;
  }

 private:
  struct Entry {
    std::shared_ptr<const Sealed> key;
    Open data;
    std::uint64_t used = 0;
  };

  void Unpack(const Sealed& sealed, Open& into) {
    // Our own bytes, packed in this process: anything else is memory gone bad.
    if (!codec_.Unseal(sealed, into)) std::terminate();
  }

  BlockCodec codec_;
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
};

// ---- the text

LineStore::LineStore() : LineStore(Limits{}) {}

LineStore::LineStore(const Limits& limits)
    : limits_(limits),
      cache_(std::make_unique<Cache>(static_cast<std::size_t>(limits.cacheBlocks))) {
  if (limits.repackAfter >= 0) {
    repacker_ = std::make_unique<Repacker>(limits.repackAfter, limits.repackIdle);
  }
  Clear();
}

LineStore::~LineStore() = default;

void LineStore::Clear() {
  DropSnapshotChunks(0);
  std::deque<Block> fresh;
  fresh.emplace_back();
  fresh.back().open = std::make_unique<Open>();
  fresh.back().open->Clear();
  fresh.back().open->times.assign(1, Ticks(Clock::now()));
  blocks_.swap(fresh);
  fresh.clear();
  cache_->Clear();
  count_ = 1;
  openCount_ = 1;
  if (watcher_) watcher_->Cleared(*this);
}

std::size_t LineStore::BlockOf(qsizetype line) const {
  // Appends and the view's last lines ask for the last block most.
  std::size_t b = blocks_.size() - 1;
  if (line < blocks_[b].first) {
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), line,
                               [](qsizetype l, const Block& blk) { return l < blk.first; });
    b = static_cast<std::size_t>(std::distance(blocks_.begin(), it) - 1);
  }
  return b;
}

std::size_t LineStore::BlockAtOffset(qsizetype offset) const {
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), offset,
                             [](qsizetype o, const Block& blk) { return o < blk.offset; });
  return static_cast<std::size_t>(std::distance(blocks_.begin(), it) - 1);
}

const LineStore::Open& LineStore::Unpacked(const Block& block) const {
  return block.open ? *block.open : cache_->Get(block.sealed);
}

void LineStore::Renumber(std::size_t fromBlock) {
  qsizetype first = 0, offset = 0;
  if (fromBlock > 0) {
    const Block& prev = blocks_[fromBlock - 1];
    first = prev.first + prev.Lines();
    offset = prev.offset + prev.Units() + 1;
  }
  for (std::size_t b = fromBlock; b < blocks_.size(); ++b) {
    blocks_[b].first = first;
    blocks_[b].offset = offset;
    first += blocks_[b].Lines();
    offset += blocks_[b].Units() + 1;
  }
  count_ = first;
}

const LineStore::Block& LineStore::BlockHolding(qsizetype line) const {
  // The last block without an index into the deque: appends, and the view
  // of a log's end, read it most.
  const Block& last = blocks_.back();
  return line >= last.first ? last : blocks_[BlockOf(line)];
}

qsizetype LineStore::Length(qsizetype line) const {
  const Block& blk = BlockHolding(line);
  const Open& o = Unpacked(blk);
  const qsizetype i = line - blk.first;
  return o.ends[i] - o.Start(i);
}

LineView LineStore::View(qsizetype line) const {
  const Block& blk = BlockHolding(line);
  return Unpacked(blk).View(line - blk.first);
}

std::int64_t LineStore::Ticks(Clock::time_point time) const {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  // Floored, so that a time before 1970 rounds as one after it.
  const std::int64_t tick = std::max<std::int64_t>(limits_.timeTick, 1);
  return us >= 0 ? us / tick : -((-us + tick - 1) / tick);
}

LineStore::Clock::time_point LineStore::Time(qsizetype line) const {
  const Block& blk = BlockHolding(line);
  const std::int64_t t = Unpacked(blk).times[static_cast<std::size_t>(line - blk.first)];
  const std::int64_t tick = std::max<std::int64_t>(limits_.timeTick, 1);
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(t * tick)));
}

QString LineStore::Line(qsizetype line) const {
  return View(line).toString();
}

bool LineStore::LastLineEmpty() const {
  const Open& last = Unpacked(blocks_.back());
  return last.ends.back() == last.Start(last.Lines() - 1);
}

Pos LineStore::End() const {
  return {count_ - 1, Length(count_ - 1)};
}

qsizetype LineStore::Size() const {
  return blocks_.back().offset + blocks_.back().Units();
}

qsizetype LineStore::OffsetOf(Pos pos) const {
  const Block& blk = BlockHolding(pos.line);
  return blk.offset + Unpacked(blk).Start(pos.line - blk.first) + pos.column;
}

Pos LineStore::PosAt(qsizetype offset) const {
  offset = std::clamp<qsizetype>(offset, 0, Size());
  const Block& blk = blocks_[BlockAtOffset(offset)];
  const Open& o = Unpacked(blk);
  // Past the block's last line is the break to the next block.
  const qsizetype local = std::min(offset - blk.offset, o.Units());
  const auto it = std::lower_bound(o.ends.begin(), o.ends.end(), local);
  const qsizetype i = std::distance(o.ends.begin(), it);
  return {blk.first + i, local - o.Start(i)};
}

// ---- open and sealed

void LineStore::MarkEdited(std::size_t b) {
  blocks_[b].open->lastEdit = ++clock_;
}

LineStore::Open& LineStore::OpenForEdit(std::size_t b) {
  Block& blk = blocks_[b];
  if (!blk.open) {
    blk.open = cache_->Take(blk.sealed);
    blk.sealed.reset();
    ++openCount_;
  }
  MarkEdited(b);
  return *blk.open;
}

std::shared_ptr<const LineStore::Sealed> LineStore::Compress(const Open& open) const noexcept {
  std::shared_ptr<const Sealed> sealed = cache_->Compress(open);
  if (sealed && repacker_) repacker_->Sealed(sealed);
  return sealed;
}

bool LineStore::Seal(Block& block) const {
  if (!block.open) return true;
  std::shared_ptr<const Sealed> sealed = Compress(*block.open);
  if (!sealed) return false;
  cache_->Put(sealed, std::move(*block.open));
  block.sealed = std::move(sealed);
  block.open.reset();
  return true;
}

void LineStore::SealSpare() {
  // The last block is where the log grows: it stays open.
  while (openCount_ - 1 > limits_.spareOpen) {
    Block* oldest = nullptr;
    for (std::size_t b = 0; b + 1 < blocks_.size(); ++b) {
      Block& blk = blocks_[b];
      if (blk.open && (!oldest || blk.open->lastEdit < oldest->open->lastEdit)) oldest = &blk;
    }
    if (!oldest || !Seal(*oldest)) return;  // no memory to compress: stays open
    --openCount_;
  }
}

// ---- building blocks

// Lines poured into new open blocks, a new block whenever one is full.
class LineStore::Builder {
 public:
  Builder(const LineStore& owner, bool wide) : owner_(owner) { Fresh(wide); }

  // Characters [from, to) of one of src's lines.
  void Chars(const Open& src, qsizetype from, qsizetype to) {
    const auto j = static_cast<std::size_t>(
        std::lower_bound(src.ends.begin(), src.ends.end(), from) - src.ends.begin());
    if (cur_->times.back() == kUnsetTime) cur_->times.back() = src.times[j];
    cur_->Append(src, from, to);
    cur_->ends.back() = cur_->Units();
  }
  void Chars(QStringView chars) {
    const bool empty = cur_->ends.back() == cur_->Start(cur_->Lines() - 1);
    if (cur_->times.back() == kUnsetTime || (empty && !chars.isEmpty())) {
      cur_->times.back() = owner_.editTime_;
    }
    cur_->AppendChars(chars);
    cur_->ends.back() = cur_->Units();
  }
  void Break() {
    if (cur_->Lines() >= owner_.limits_.blockLines || cur_->Units() >= owner_.limits_.blockUnits) {
      // Narrow until a character needs more: one wide line does not make
      // every block after it wide.
      Fresh(false);
    } else {
      cur_->AppendBreak();
      cur_->ends.push_back(cur_->Units());
      cur_->times.push_back(kUnsetTime);
    }
  }
  // Lines [from, to) of src, each after a break.
  void Lines(const Open& src, qsizetype from, qsizetype to) {
    for (qsizetype j = from; j < to; ++j) {
      Break();
      Chars(src, src.Start(j), src.ends[j]);
    }
  }
  // The time of the line being built.
  void SetTime(std::int64_t time) { cur_->times.back() = time; }
  std::vector<std::unique_ptr<Open>>& Built() {
    for (auto& o : built_) {
      for (std::int64_t& t : o->times) {
        if (t == kUnsetTime) t = owner_.editTime_;
      }
    }
    return built_;
  }

 private:
  void Fresh(bool wide) {
    auto o = std::make_unique<Open>();
    o->Clear();
    o->isWide = wide;
    built_.push_back(std::move(o));
    cur_ = built_.back().get();
  }

  const LineStore& owner_;
  std::vector<std::unique_ptr<Open>> built_;
  Open* cur_ = nullptr;
};

// Puts the built blocks in place of blocks [from, to]. Everything that may
// fail for memory is done before the text changes.
void LineStore::Replace(std::size_t from, std::size_t to,
                        std::vector<std::unique_ptr<Open>>& built) {
  static_assert(std::is_nothrow_move_constructible_v<Block>, "blocks move while an edit commits");
  for (auto& o : built) o->lastEdit = ++clock_;
  std::vector<Block> added(built.size() - 1);
  for (std::size_t k = 1; k < built.size(); ++k) added[k - 1].open = std::move(built[k]);
  // The new blocks go in first, behind the old: the one step that may fail,
  // and then without effect.
  blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(to) + 1,
                 std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  // Nothing allocates from here on.
  for (std::size_t b = from; b <= to; ++b) {
    if (blocks_[b].open) --openCount_;
  }
  Block& target = blocks_[from];
  target.open = std::move(built[0]);
  target.sealed.reset();
  openCount_ += static_cast<qsizetype>(built.size());
  const auto at = blocks_.begin() + static_cast<std::ptrdiff_t>(from) + 1;
  blocks_.erase(at, at + static_cast<std::ptrdiff_t>(to - from));
  Renumber(from);
}

// ---- edits

Pos LineStore::Insert(Pos at, QStringView text) {
  return Insert(at, text, Clock::now());
}

Pos LineStore::Insert(Pos at, QStringView text, Clock::time_point time) {
  if (text.isEmpty()) return at;
  DropSnapshotChunks(BlockOf(at.line));
  editTime_ = Ticks(time);
  if (watcher_) watcher_->Changing(*this, at, at);
  Pos end;
  if (at != End() || !AppendFast(text, end)) {
    bool broken = false;
    for (QChar c : text) broken = broken || IsBreak(c);
    if (broken) {
      end = InsertLines(at, text);
    } else {
      InsertInLine(at.line, at.column, text);
      end = {at.line, at.column + text.size()};
    }
  }
  if (watcher_) watcher_->Changed(*this, at, at, end);
  return end;
}

// Characters without breaks into one line.
void LineStore::InsertInLine(qsizetype line, qsizetype column, QStringView chars) {
  const std::size_t b = BlockOf(line);
  Open& o = OpenForEdit(b);
  const qsizetype i = line - blocks_[b].first;
  if (!o.Fits(chars)) o.Widen();
  o.Reserve(static_cast<std::size_t>(chars.size()));
  // Nothing allocates from here on.
  if (o.ends[i] == o.Start(i) && !chars.isEmpty()) o.times[i] = editTime_;
  o.Put(o.Start(i) + column, chars);
  for (auto j = static_cast<std::size_t>(i); j < o.ends.size(); ++j) o.ends[j] += chars.size();
  Renumber(b + 1);
  SealSpare();
}

// An append at the end, in place: all the memory it needs is taken before
// the text changes. False when it takes InsertLines instead: more than one
// break where the block fills.
bool LineStore::AppendFast(QStringView text, Pos& end) {
  const std::size_t b = blocks_.size() - 1;
  Open& o = OpenForEdit(b);
  Segments segments;
  ForEachSegment(text, [&](QStringView chars, bool) { segments.push_back(chars); });
  // The first break that finds the block full: InsertLines would start the
  // next block there.
  qsizetype full = segments.size();
  qsizetype units = o.Units();
  for (qsizetype k = 0; k + 1 < segments.size(); ++k) {
    units += segments[k].size();
    if (o.Lines() + k >= limits_.blockLines || units >= limits_.blockUnits) {
      full = k;
      break;
    }
    ++units;
  }
  if (full == segments.size()) {
    AppendInPlace(o, segments);
  } else if (full != 0 || segments.size() != 2 || !SealAndStartNext(segments[0], segments[1])) {
    return false;
  }
  const Open& last = *blocks_.back().open;
  count_ = blocks_.back().first + last.Lines();
  end = {count_ - 1, last.ends.back() - last.Start(last.Lines() - 1)};
  return true;
}

void LineStore::PutSegment(Open& o, QStringView chars) const noexcept {
  if (!chars.isEmpty() && o.ends.back() == o.Start(o.Lines() - 1)) o.times.back() = editTime_;
  o.Put(o.Units(), chars);
  o.ends.back() = o.Units();
}

// Segments with a break between each, all in the open block o.
void LineStore::AppendInPlace(Open& o, const Segments& segments) {
  const auto breaks = static_cast<std::size_t>(segments.size() - 1);
  std::size_t chars = breaks;
  bool fits = true;
  for (QStringView s : segments) {
    chars += static_cast<std::size_t>(s.size());
    fits = fits && o.Fits(s);
  }
  if (!fits) o.Widen();
  o.Reserve(chars);
  Grow(o.ends, o.ends.size() + breaks);
  Grow(o.times, o.times.size() + breaks);
  // Nothing allocates from here on.
  for (qsizetype k = 0; k < segments.size(); ++k) {
    if (k > 0) {
      o.AppendBreak();
      o.ends.push_back(o.Units());
      o.times.push_back(editTime_);
    }
    PutSegment(o, segments[k]);
  }
}

// The log's append where the last block is full: head ends its last line,
// the block is sealed, and tail starts the next one in the buffers the
// sealed block no longer needs, so that a day of appends takes no fresh
// buffers and leaves no holes. All or nothing; false when it does not
// apply (another form of text is needed, or the buffers are too small).
bool LineStore::SealAndStartNext(QStringView head, QStringView tail) {
  const std::size_t b = blocks_.size() - 1;
  Open& o = *blocks_[b].open;
  const bool tailFits = o.isWide || o.Fits(tail);
  const std::size_t room = o.isWide ? o.wide.capacity() : o.narrow.capacity();
  // A buffer grown for long lines is not kept for the next block's short ones.
  if (!tailFits || static_cast<std::size_t>(tail.size()) > room || room > kKeepUnits) {
    return false;
  }
  // A block widened for a line outside the code page does not make the
  // next one wide: it starts narrow when its first line fits, in a buffer
  // of the same room.
  const bool narrowNext = o.isWide && Open().Fits(tail);
  // The next block's place, taken first and given back if anything fails.
  // (A deque keeps o where it is.)
  blocks_.emplace_back();
  struct Place {
    std::deque<Block>& blocks;
    bool taken = false;
    ~Place() {
      if (!taken) blocks.pop_back();
    }
  } place{blocks_};
  std::string narrowRoom;
  if (narrowNext) narrowRoom.reserve(room);
  if (!o.Fits(head)) o.Widen();
  o.Reserve(static_cast<std::size_t>(head.size()));
  const qsizetype units = o.Units();
  const qsizetype lastEnd = o.ends.back();
  const std::int64_t lastTime = o.times.back();
  PutSegment(o, head);

  std::shared_ptr<const Sealed> sealed = Compress(o);
  std::unique_ptr<Open> fresh;
  if (sealed) {
    fresh = std::move(blocks_[b].open);
    blocks_[b].sealed = std::move(sealed);
    fresh->narrow.clear();
    fresh->wide.clear();
    if (narrowNext) {
      fresh->narrow.swap(narrowRoom);
      std::u16string().swap(fresh->wide);
      fresh->isWide = false;
    }
    fresh->ends.assign(1, 0);
    fresh->times.assign(1, editTime_);
    --openCount_;
  } else {
    // No memory to compress: the full block stays open beside a new one.
    try {
      fresh = std::make_unique<Open>();
      fresh->Clear();
      fresh->times.back() = editTime_;
      fresh->isWide = o.isWide && !narrowNext;
      fresh->Reserve(static_cast<std::size_t>(tail.size()));
    } catch (...) {
      o.Erase(units, o.Units());
      o.ends.back() = lastEnd;
      o.times.back() = lastTime;
      throw;
    }
  }
  // Nothing allocates from here on.
  const Block& prev = blocks_[b];
  Block& added = blocks_.back();
  added.first = prev.first + prev.Lines();
  added.offset = prev.offset + prev.Units() + 1;
  added.open = std::move(fresh);
  added.open->lastEdit = ++clock_;
  place.taken = true;
  ++openCount_;
  PutSegment(*blocks_.back().open, tail);
  return true;
}

// Text with breaks: the block is built anew around it, in as many blocks as
// it takes, and swapped in once all of it is built.
Pos LineStore::InsertLines(Pos at, QStringView text) {
  const std::size_t b = BlockOf(at.line);
  const bool append = b + 1 == blocks_.size() && at == End();
  const Block& blk = blocks_[b];
  const Open& src = Unpacked(blk);
  const qsizetype i = at.line - blk.first;
  const qsizetype cut = src.Start(i) + at.column;

  Builder build(*this, src.isWide);
  for (qsizetype j = 0; j <= i; ++j) {
    if (j > 0) build.Break();
    build.Chars(src, src.Start(j), j == i ? cut : src.ends[j]);
  }
  // Lines put in before a line keep its time with its characters.
  const bool before = cut == src.Start(i) && src.ends[i] > cut;
  if (before) build.SetTime(editTime_);
  Pos end = at;
  ForEachSegment(text, [&](QStringView chars, bool last) {
    build.Chars(chars);
    end.column += chars.size();
    if (last) return;
    build.Break();
    end = {end.line + 1, 0};
  });
  if (before) build.SetTime(src.times[static_cast<std::size_t>(i)]);
  build.Chars(src, cut, src.ends[i]);
  build.Lines(src, i + 1, src.Lines());
  Replace(b, b, build.Built());
  if (append) {
    // Full blocks an append left behind are not edited: seal them now.
    for (std::size_t k = b; k + 1 < blocks_.size(); ++k) {
      if (blocks_[k].open && Seal(blocks_[k])) --openCount_;
    }
  }
  SealSpare();
  return end;
}

void LineStore::Remove(Pos from, Pos to) {
  if (to <= from) return;
  DropSnapshotChunks(BlockOf(from.line));
  if (watcher_) watcher_->Changing(*this, from, to);
  RemoveText(from, to);
  if (watcher_) watcher_->Changed(*this, from, to, from);
}

void LineStore::RemoveText(Pos from, Pos to) {
  editTime_ = Ticks(Clock::now());
  const std::size_t bf = BlockOf(from.line), bt = BlockOf(to.line);
  if (bf == bt) {
    Open& o = OpenForEdit(bf);
    const qsizetype i = from.line - blocks_[bf].first, j = to.line - blocks_[bf].first;
    const qsizetype a = o.Start(i) + from.column, z = o.Start(j) + to.column;
    // Line i becomes its head up to a and line j's tail from z.
    // Nothing allocates from here on.
    // A line removed from its start leaves the next one's characters, and time.
    if (a == o.Start(i)) o.times[i] = o.times[j];
    o.Erase(a, z);
    const qsizetype n = z - a;
    o.ends.erase(o.ends.begin() + i, o.ends.begin() + j);
    o.times.erase(o.times.begin() + i + 1, o.times.begin() + j + 1);
    for (auto k = static_cast<std::size_t>(i); k < o.ends.size(); ++k) o.ends[k] -= n;
    Renumber(bf + 1);
    SealSpare();
    return;
  }
  // Across blocks: the blocks wholly inside go unread; the first and the
  // last are built anew as one.
  const Open& of = Unpacked(blocks_[bf]);
  const qsizetype i = from.line - blocks_[bf].first;
  Builder build(*this, of.isWide);
  for (qsizetype k = 0; k <= i; ++k) {
    if (k > 0) build.Break();
    build.Chars(of, of.Start(k), k == i ? of.Start(i) + from.column : of.ends[k]);
  }
  const Open& ot = Unpacked(blocks_[bt]);
  const qsizetype j = to.line - blocks_[bt].first;
  if (from.column == 0) build.SetTime(ot.times[static_cast<std::size_t>(j)]);
  build.Chars(ot, ot.Start(j) + to.column, ot.ends[j]);
  build.Lines(ot, j + 1, ot.Lines());
  Replace(bf, bt, build.Built());
  SealSpare();
}

void LineStore::AppendRepeated(QStringView line, qsizetype count) {
  AppendRepeated(line, count, Clock::now());
}

void LineStore::AppendRepeated(QStringView line, qsizetype count, Clock::time_point time) {
  if (count <= 0) return;
  DropSnapshotChunks(blocks_.size() - 1);
  const QString one = line.toString() + u'\n';
  bool broken = false;
  for (QChar c : line) broken = broken || IsBreak(c);
  // Up to the start of a block, line by line.
  do {
    Insert(End(), one, time);
    --count;
  } while (count > 0 && (broken || blocks_.back().Lines() != 1));
  const qsizetype per =
      std::clamp<qsizetype>(limits_.blockUnits / (line.size() + 1), 1, limits_.blockLines);
  const qsizetype shared = count / per;
  if (shared > 0) {
    Open o;
    o.Clear();
    for (qsizetype k = 0; k < per; ++k) {
      if (k > 0) o.AppendBreak();
      o.AppendChars(line);
    }
    o.FindEnds();
    o.times.assign(o.ends.size(), Ticks(time));
    std::shared_ptr<const Sealed> sealed = Compress(o);
    if (!sealed) throw std::bad_alloc();
    std::vector<Block> added(static_cast<std::size_t>(shared));
    for (Block& blk : added) blk.sealed = sealed;
    const std::size_t at = blocks_.size() - 1;
    const qsizetype first = blocks_[at].first;
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(at),
                   std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    Renumber(at);
    if (watcher_) watcher_->Copied(*this, first, shared * per);
    count -= shared * per;
  }
  for (; count > 0; --count) Insert(End(), one, time);
}

// ---- reading

void LineStore::Read(Pos from, Pos to, const std::function<bool(QStringView)>& sink) const {
  if (to <= from) return;
  constexpr qsizetype kChunk = 64 * 1024;
  const std::size_t first = BlockOf(from.line), last = BlockOf(to.line);
  QString chunk;
  for (std::size_t b = first; b <= last; ++b) {
    const Block& blk = blocks_[b];
    const Open& o = Unpacked(blk);
    const qsizetype s = b == first ? o.Start(from.line - blk.first) + from.column : 0;
    const qsizetype e = b == last ? o.Start(to.line - blk.first) + to.column : o.Units();
    for (qsizetype k = s; k < e; k += kChunk) {
      const LineView v = o.Span(k, std::min(e, k + kChunk));
      if (v.isWide) {
        if (!sink(v.wide)) return;
      } else {
        chunk.resize(v.size());
        cp1252::DecodeInto(v.narrow, reinterpret_cast<char16_t*>(chunk.data()));
        if (!sink(chunk)) return;
      }
    }
    if (b != last && !sink(u"\n")) return;
  }
}

QString LineStore::Text(Pos from, Pos to) const {
  QString out;
  if (to <= from) return out;
  out.reserve(OffsetOf(to) - OffsetOf(from));
  Read(from, to, [&](QStringView piece) {
    out += piece;
    return true;
  });
  return out;
}

LineStore::Usage LineStore::Memory() const {
  Usage u;
  u.blocks = static_cast<qsizetype>(blocks_.size());
  for (const Block& b : blocks_) {
    if (b.open) {
      ++u.open;
      u.openBytes += b.open->Bytes();
    } else {
      ++u.sealed;
      const std::shared_ptr<const PackedBlock> packed = b.sealed->Packed();
      u.sealedBytes += packed->bytes.size();
      u.repacked += packed->repacked ? 1 : 0;
      u.summaryBytes += sizeof(PairSummary);
    }
  }
  u.cacheBytes = cache_->Bytes();
  return u;
}

LineStore::Repacking LineStore::RepackProgress() const {
  return repacker_ ? repacker_->Now() : Repacking{};
}

void LineStore::RepackNow() {
  const Sealed* last = nullptr;  // blocks of copies share one
  for (const Block& b : blocks_) {
    if (!b.sealed || b.sealed.get() == last) continue;
    last = b.sealed.get();
    if (std::shared_ptr<const PackedBlock> packed = cache_->Repack(*b.sealed)) {
      b.sealed->Swap(std::move(packed));
    }
  }
}

// A chunk is kept only when all its blocks are sealed. Sealed blocks change
// only in the public edits, which drop the chunks from the first block they
// touch on before they change anything (DropSnapshotChunks); appends touch
// the last block alone, so the chunks before it stay. Sealing an open block
// changes no kept chunk: a block open at the last snapshot left its chunk
// unkept, and
// one opened since was opened by an edit that dropped its chunk. (Keeping
// a copy of an open block would be correct too, its text is the same once
// sealed, but it would hold the block uncompressed until the next edit
// before it, and a search could not tell the block unchanged.)
void LineStore::DropSnapshotChunks(std::size_t fromBlock) noexcept {
  const std::size_t keep = fromBlock / Snapshot::Blocks::kChunk;
  if (keep < snapChunks_.size()) {
    snapChunks_.erase(snapChunks_.begin() + static_cast<std::ptrdiff_t>(keep), snapChunks_.end());
  }
}

LineStore::Snapshot LineStore::TakeSnapshot() const {
  constexpr std::size_t kChunk = Snapshot::Blocks::kChunk;
  const std::size_t n = blocks_.size();
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  Snapshot snap;
  snap.blocks.chunks_.reserve(chunks);
  snap.blocks.size_ = n;
  if (snapChunks_.size() < chunks) snapChunks_.resize(chunks);
  for (std::size_t k = 0; k < chunks; ++k) {
    if (snapChunks_[k]) {
      snap.blocks.chunks_.push_back(snapChunks_[k]);
      continue;
    }
    const std::size_t from = k * kChunk, to = std::min(n, from + kChunk);
    auto chunk = std::make_shared<Snapshot::Blocks::Chunk>();
    chunk->reserve(to - from);
    bool sealed = to - from == kChunk;
    for (std::size_t b = from; b < to; ++b) {
      const Block& blk = blocks_[b];
      Snapshot::Block& s = chunk->emplace_back();
      s.first = blk.first;
      s.offset = blk.offset;
      s.lines = blk.Lines();
      s.units = blk.Units();
      if (blk.sealed) {
        // Shares the sealed block: it never changes once sealed.
        s.sealed_ = blk.sealed;
      } else {
        const Open& o = *blk.open;
        auto copy = std::make_shared<Open>();
        copy->isWide = o.isWide;
        if (o.isWide) {
          copy->wide = o.wide;
        } else {
          copy->narrow = o.narrow;
        }
        copy->times = o.times;
        s.open_ = std::move(copy);
        sealed = false;
      }
    }
    if (sealed) snapChunks_[k] = chunk;
    snap.blocks.chunks_.push_back(std::move(chunk));
  }
  snap.lines = count_;
  snap.size = Size();
  snap.timeTick = std::max<std::int64_t>(limits_.timeTick, 1);
  return snap;
}

const PairSummary* LineStore::Snapshot::Block::Summary() const {
  return sealed_ ? &sealed_->summary : nullptr;
}

bool LineStore::Snapshot::Block::Wide() const {
  return sealed_ ? sealed_->isWide : open_->isWide;
}

LineStore::Snapshot::Usage LineStore::Snapshot::Memory() const {
  Usage u;
  for (const Block& b : blocks) {
    std::size_t text = 0;
    if (b.sealed_) {
      u.sealedBytes += b.sealed_->Packed()->bytes.size();
      text = static_cast<std::size_t>(b.units) * (b.sealed_->isWide ? 2 : 1);
    } else {
      text = b.open_->narrow.size() + b.open_->wide.size() * 2;
      u.copiedBytes += text + b.open_->times.size() * sizeof(std::int64_t);
    }
    u.largestText = std::max(u.largestText, text);
  }
  return u;
}

}  // namespace logfield
